#pragma once

#include <span>

// The loop's scratch buffers. One thread serves every connection, so each
// is shared by all of them: what one call leaves in it is handed on, copied
// or dropped before the next call on any connection uses it.
namespace Scratch {

// What a connection's receive hands out, until its next receive on any
// connection.
std::span<char> Received();
// A transport's raw bytes before they are decoded into the caller's
// (WebSocket frames, masked); also a web request head as it arrives.
std::span<char> Raw();
// Where bytes nobody takes are read to: frames during a closing handshake,
// what a socket holds as it closes. One byte larger than Raw, since
// decoding writes at most one byte more than it reads.
std::span<char> Discard();

// Zeroes the buffers received bytes pass through, once what they held was a
// secret (a login's password) and is handled.
void WipeReceived();

}  // namespace Scratch
