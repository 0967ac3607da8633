/*
 * Builds frame headers in a caller's buffer and, on top of that, whole control and close frames as
 * strings, and tells which close codes a peer may send.
 */
#include "web/WebSocketFrame.h"

namespace WebSocketFrame {

std::size_t WriteHeader(char* out, Opcode opcode, std::uint64_t size, bool final) {
  out[0] = static_cast<char>((final ? 0x80 : 0) | opcode);
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    // High byte first: a size of 300 gives 126, 0x01, 0x2C.
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
    return 4;
  }
  out[1] = 127;
  // The shift falls from 56 to 0, so the most significant byte goes first; for 65536, the smallest
  // size to get here, only out[7] is 1.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(size >> (8 * (7 - i)));
  return 10;
}

std::string Control(Opcode opcode, std::string_view payload) {
  char header[kMaxHeader];
  const std::size_t length = WriteHeader(header, opcode, payload.size());
  std::string frame(header, length);
  frame += payload;
  return frame;
}

std::string CloseFrame(std::uint16_t code) {
  if (code == 0) return Control(kClose, {});
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  return Control(kClose, std::string_view(status, 2));
}

bool IsValidCloseCode(std::uint16_t code) {
  // 1004-1006 and 1015 are reserved and never sent in a frame; 3000-4999
  // belong to libraries and applications.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace WebSocketFrame
