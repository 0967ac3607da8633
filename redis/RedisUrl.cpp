/*
 * Turns a Redis URL's text into a checked TRedisUrl and writes one back as text fit for logs.
 * Parse takes the scheme off the front, splits the rest at the last '@', and hands the two halves
 * to ParseUserInfo and ParseLocation, which fill the same struct. Whatever does not fit goes
 * through Refuse, which throws, so a caller gets a complete URL or none.
 */
#include "redis/RedisUrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace {

constexpr std::string_view kPlain = "redis://";
constexpr std::string_view kTls = "rediss://";

[[noreturn]] void Refuse(const std::string& what) { throw ERedisUrlError("redis URL: " + what); }

// The digit's value, 0 to 15, or -1, which lets PercentDecoded test both digits of an escape at
// once.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes into their bytes; nullopt for a broken escape. The caller
// names the part, never its text: it may be the password.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4", i + 2 is 2, which reaches the size and is
    // refused, while "%41" has size 3 and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Unsigned, because isalnum is undefined for negative values and the shifts below need 0 to
    // 255: a space, 0x20, becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

// A decimal number within [low, high]; nullopt for anything else.
std::optional<int> Number(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses
  // "6380x"; a number too big for int comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool IsNameByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

void ParseUserInfo(std::string_view info, TRedisUrl& url, bool passwordElsewhere) {
  // The first colon splits, so "u:a:b" is user "u" with password "a:b"; a colon within the user
  // name has to come as %3A. Splitting comes before decoding, so an escaped colon never separates.
  const std::size_t colon = info.find(':');
  const std::string_view user = info.substr(0, colon);
  const std::optional<std::string> decodedUser = PercentDecoded(user);
  if (!decodedUser) Refuse("bad percent escape in the user name");
  url.user = *decodedUser;
  if (colon == std::string_view::npos) {
    if (!url.user.empty() && !passwordElsewhere) Refuse("user '" + url.user + "' has no password");
    return;
  }
  const std::optional<std::string> password = PercentDecoded(info.substr(colon + 1));
  if (!password) Refuse("bad percent escape in the password");
  if (password->empty()) Refuse("empty password");
  url.password = *password;
}

// host[:port][/db]
void ParseLocation(std::string_view rest, TRedisUrl& url) {
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) Refuse("an IPv6 address in brackets lacks its ']'");
    host = rest.substr(1, close - 1);
    in6_addr address;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
      Refuse("bad IPv6 address '" + std::string(host) + "'");
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/')
      Refuse("unexpected '" + std::string(rest) + "' after the address");
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
    rest.remove_prefix(host.size());
    // The port's own colon is at index 0, so a second one before any '/' means a bare IPv6
    // address: "::1" leaves an empty host and "::1" here.
    if (rest.substr(0, rest.find('/')).find(':', 1) != std::string_view::npos)
      Refuse("an IPv6 address goes in brackets");
    if (!std::all_of(host.begin(), host.end(), IsNameByte)) Refuse("bad host name '" + std::string(host) + "'");
  }
  if (host.empty()) Refuse("no host");
  url.host = host;

  if (!rest.empty() && rest.front() == ':') {
    // Without a '/', find gives npos and the count runs past the end, which substr cuts to the
    // rest. A lone ':' yields an empty port, which Number refuses.
    const std::string_view port = rest.substr(1, rest.find('/') - 1);
    const std::optional<int> number = Number(port, 1, 65535);
    if (!number) Refuse("bad port '" + std::string(port) + "'");
    url.port = *number;
    rest.remove_prefix(1 + port.size());
  }
  if (!rest.empty()) {
    const std::string_view db = rest.substr(1);
    // A trailing '/' with nothing after it keeps database 0.
    if (db.empty()) return;
    const std::optional<int> number = Number(db, 0, 0x7fffffff);
    if (!number) Refuse("bad database number '" + std::string(db) + "'");
    url.db = *number;
  }
}

}  // namespace

TRedisUrl TRedisUrl::Parse(std::string_view text, bool passwordElsewhere) {
  TRedisUrl url;
  if (text.starts_with(kTls)) {
    url.tls = true;
    text.remove_prefix(kTls.size());
  } else if (text.starts_with(kPlain)) {
    text.remove_prefix(kPlain.size());
  } else {
    Refuse("it starts with neither redis:// nor rediss://");
  }
  // The host, port and database never hold an '@', but a password someone
  // forgot to escape may: the last one ends the user and password.
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    ParseUserInfo(text.substr(0, at), url, passwordElsewhere);
    text.remove_prefix(at + 1);
  }
  ParseLocation(text, url);
  return url;
}

std::string TRedisUrl::Address() const {
  // Parse lets a colon into a host only through the brackets, so one here marks an IPv6 address:
  // "::1" with port 6379 gives "[::1]:6379".
  const bool v6 = host.find(':') != std::string::npos;
  std::string address = v6 ? "[" + host + "]" : host;
  address += ':';
  address += std::to_string(port);
  return address;
}

std::string TRedisUrl::Redacted() const {
  std::string text = tls ? std::string(kTls) : std::string(kPlain);
  if (!user.empty() || !password.empty()) {
    // Encoded again, since the stored name is decoded and a raw '@' or ':' in it would blur where
    // the user ends.
    text += PercentEncoded(user);
    if (!password.empty()) text += ":***";
    text += '@';
  }
  text += Address();
  if (db != 0) {
    text += '/';
    text += std::to_string(db);
  }
  return text;
}
