/*
 * Turns a socket address or a text literal into a family, a port and raw bytes, and that value
 * back into text or a counting key. Family 0 marks an unknown peer, for which the text and key
 * methods return an empty string. Input that cannot be read gives that state instead of an error.
 */
#include "io/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

TPeerAddress TPeerAddress::From(const sockaddr* address, socklen_t size) {
  TPeerAddress peer;
  if (!address) return peer;
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& v4 = *reinterpret_cast<const sockaddr_in*>(address);
    peer.family_ = AF_INET;
    std::memcpy(peer.bytes_.data(), &v4.sin_addr, 4);
    peer.port_ = ntohs(v4.sin_port);
  } else if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(address);
    peer.port_ = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      peer.family_ = AF_INET;
      std::memcpy(peer.bytes_.data(), &v6.sin6_addr.s6_addr[12], 4);
    } else {
      peer.family_ = AF_INET6;
      std::memcpy(peer.bytes_.data(), &v6.sin6_addr, 16);
    }
  }
  return peer;
}

TPeerAddress TPeerAddress::Parse(const std::string& host, std::uint16_t port) {
  TPeerAddress peer;
  if (inet_pton(AF_INET, host.c_str(), peer.bytes_.data()) == 1)
    peer.family_ = AF_INET;
  else if (inet_pton(AF_INET6, host.c_str(), peer.bytes_.data()) == 1)
    peer.family_ = AF_INET6;
  else
    peer.bytes_ = {};
  // A failed parse drops the port too, leaving the same value as a default-made one.
  peer.port_ = peer.family_ ? port : 0;
  return peer;
}

std::string TPeerAddress::Host() const {
  if (!Known()) return {};
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_, bytes_.data(), text, sizeof text);
  return text;
}

std::string TPeerAddress::Text() const {
  if (!Known()) return {};
  std::string text;
  if (!IsV4()) text += '[';
  text += Host();
  if (!IsV4()) text += ']';
  text += ':';
  text += std::to_string(port_);
  return text;
}

std::string TPeerAddress::ShareKey() const {
  if (!Known()) return {};
  // Eight bytes are the /64 network: 2001:db8::1 and 2001:db8::2 share a key.
  const std::size_t size = IsV4() ? 4 : 8;
  std::string key(1, IsV4() ? '4' : '6');
  key.append(reinterpret_cast<const char*>(bytes_.data()), size);
  return key;
}
