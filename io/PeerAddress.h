#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

// Where a connection comes from: the peer's address and port as accept gave
// them. An IPv4 client of a dual-stack listener is told as IPv4.
class TPeerAddress {
 public:
  TPeerAddress() = default;
  // An address of another family than IPv4 or IPv6 reads as none.
  static TPeerAddress From(const sockaddr* address, socklen_t size);
  // The IPv4 or IPv6 literal, e.g. 127.0.0.1, for tests.
  static TPeerAddress Parse(const std::string& host, std::uint16_t port = 0);

  bool Known() const { return family_ != 0; }
  bool IsV4() const { return family_ == AF_INET; }
  // "192.0.2.7", "2001:db8::1"; empty when unknown.
  std::string Host() const;
  // "192.0.2.7:5000", "[2001:db8::1]:5000"; empty when unknown.
  std::string Text() const;
  // What limits per address count by: the IPv4 address, or the /64 network
  // of an IPv6 one, since a single IPv6 host is handed a /64 to pick from.
  // A few bytes, not text; unknown addresses share one key.
  std::string ShareKey() const;

 private:
  // IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  int family_ = 0;
};
