#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A Redis URL that cannot be used: the message says what is wrong with it
// and never holds the password.
class ERedisUrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Where a Redis server is and how to log in to it:
// redis://[user[:password]@]host[:port][/db], or rediss:// for TLS. The
// host is a name, an IPv4 address or an IPv6 address in brackets.
struct TRedisUrl {
  bool tls = false;
  // An IPv6 address without its brackets.
  std::string host;
  int port = 6379;
  int db = 0;
  // Percent-decoded. A password without a user is the legacy AUTH of a
  // server with requirepass; no password means no AUTH at all.
  std::string user;
  std::string password;

  // ERedisUrlError when text is no URL of ours. With passwordElsewhere, a
  // user may come without a password, which the caller then fills in.
  static TRedisUrl Parse(std::string_view text, bool passwordElsewhere = false);

  // The URL with the password shown as ***, for logs and metrics.
  std::string Redacted() const;
  // host:port, an IPv6 host in brackets: what reasons and logs name.
  std::string Address() const;
};
