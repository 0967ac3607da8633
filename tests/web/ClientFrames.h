/*
 * Builds single WebSocket frames as byte strings, for tests that play the client. Text, Binary,
 * Ping and Close pick the first byte and leave length and masking to Frame; Header writes its own
 * bytes, so that a huge length can be announced without a payload.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Frames as a client writes them: masked (unless told otherwise), the
// length in the shortest form unless one is forced.
namespace ClientFrames {

constexpr std::uint8_t kFin = 0x80;

inline std::string Frame(std::uint8_t first, std::string_view payload, bool masked = true,
                         int lengthForm = 0) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t size = payload.size();
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  // A forced form can give a short payload a longer length field than it needs: 5 bytes in form 16
  // are sent as 126, 0, 5. Unforced, 300 bytes give 126, 1, 44. Form 7 holds the size only below
  // 126.
  const int form = lengthForm != 0 ? lengthForm : size < 126 ? 7 : size <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    frame += static_cast<char>(maskBit | size);
  } else if (form == 16) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>(size >> (8 * i));
  }
  const char key[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return frame;
}

inline std::string Text(std::string_view payload) { return Frame(kFin | 0x1, payload); }
inline std::string Binary(std::string_view payload) { return Frame(kFin | 0x2, payload); }
inline std::string Ping(std::string_view payload) { return Frame(kFin | 0x9, payload); }
inline std::string Close(std::uint16_t code, std::string_view reason = {}) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code);
  payload += reason;
  return Frame(kFin | 0x8, payload);
}

// A header alone, announcing size bytes that never follow.
inline std::string Header(std::uint8_t first, std::uint64_t size) {
  std::string frame(1, static_cast<char>(first));
  // Masked and in the 64-bit form whatever the size, so even 5 takes eight length bytes.
  frame += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) frame += static_cast<char>(size >> (8 * i));
  frame.append("\x01\x02\x03\x04", 4);
  return frame;
}

}  // namespace ClientFrames
