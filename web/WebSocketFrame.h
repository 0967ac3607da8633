#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The frame layout of RFC 6455 as the server writes it: unmasked, the
// length in the shortest form, final unless a message goes in fragments.
namespace WebSocketFrame {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the server sends.
enum CloseCode : std::uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kInvalidData = 1007,
  kPolicy = 1008,
  kTooBig = 1009,
  kInternalError = 1011,
  kServiceRestart = 1012,
};

constexpr std::size_t kMaxHeader = 10;
constexpr std::size_t kMaxControlPayload = 125;

// Writes the header of a frame carrying size bytes; returns its length.
std::size_t WriteHeader(char* out, Opcode opcode, std::uint64_t size, bool final = true);
// A whole control frame.
std::string Control(Opcode opcode, std::string_view payload);
// A close frame with this code, or with no status when code is 0.
std::string CloseFrame(std::uint16_t code);
// Whether a peer may send this code in its close frame.
bool IsValidCloseCode(std::uint16_t code);

}  // namespace WebSocketFrame
