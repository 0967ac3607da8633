#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The web listener's bytes as an in-process test's WebSocket client sees
// them: its upgrade request, then the server's frames (unmasked; a message
// too wide for one write comes in fragments).
namespace webwire {

inline const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPong = 0xA;

struct Frame {
  bool final = true;
  std::uint8_t opcode = 0;
  std::string payload;
  // Its size on the wire.
  std::size_t size = 0;
};

// The whole frame at the front of bytes; nothing while it is incomplete.
inline std::optional<Frame> FirstFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
  std::size_t header = 2;
  if (length >= 126) {
    const std::size_t digits = length == 126 ? 2 : 8;
    if (bytes.size() < 2 + digits) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
    header += digits;
  }
  if (bytes.size() - header < length) return std::nullopt;
  return Frame{(bytes[0] & 0x80) != 0, static_cast<std::uint8_t>(bytes[0] & 0x0F),
               std::string(bytes.substr(header, length)), header + static_cast<std::size_t>(length)};
}

// Data frames put together into messages as a peer must: a message starts
// with a text or binary frame and goes on with continuations until a final
// one; control frames may come between its fragments.
struct Reassembly {
  struct Message {
    std::uint8_t opcode = 0;
    std::string payload;
    std::size_t frames = 0;
  };

  // Takes the next frame; false, and broken set, when it breaks the order.
  bool Add(const Frame& frame) {
    if (frame.opcode >= kClose) {
      broken = broken || !frame.final;
      return !broken;
    }
    if ((frame.opcode == kContinuation) != open.has_value()) broken = true;
    if (broken) return false;
    if (!open) open = Message{frame.opcode, {}, 0};
    open->payload += frame.payload;
    ++open->frames;
    if (frame.final) {
      messages.push_back(std::move(*open));
      open.reset();
    }
    return true;
  }

  std::vector<Message> messages;
  std::optional<Message> open;
  bool broken = false;
};

// The code of a close frame's payload, 0 for none.
inline std::uint16_t CloseCode(std::string_view payload) {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

}  // namespace webwire
