#pragma once

#include <cstddef>

// The caps that keep one client from taking the server's memory. A
// connection that would pass one is closed through its ordinary close path.
namespace Limits {

// Received bytes not yet taken as packets (the record's receive buffer).
inline constexpr std::size_t kMaxRecvBuffer = 1u << 20;
// Packets queued for a client that has not polled (the record's send queue).
inline constexpr std::size_t kMaxSendBuffer = 4u << 20;
// Bytes handed to a connection that its socket has not taken yet.
inline constexpr std::size_t kMaxUnsentOutput = 4u << 20;

}  // namespace Limits
