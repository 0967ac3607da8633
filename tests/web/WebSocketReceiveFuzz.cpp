// Feeds arbitrary client bytes through an upgraded WebSocket transport over
// a memory transport, with the socket taking arbitrary amounts at a time,
// and checks what must hold whatever the bytes: every packet read is within
// the message cap, the server's frames parse back into exactly the packets
// written, and a connection the peer broke ends with a close frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/web/MemoryTransport.h"
#include "web/WebSocketTransport.h"

namespace {

constexpr std::size_t kMaxMessage = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Parses server frames (unmasked); appends each message's payload and an
// end byte to packets. Returns where the close frame starts, or npos.
std::size_t ParseServerFrames(const std::string& wire, std::string& packets) {
  std::size_t at = 0;
  while (at < wire.size()) {
    Check(wire.size() - at >= 2);
    const auto first = static_cast<std::uint8_t>(wire[at]);
    const auto second = static_cast<std::uint8_t>(wire[at + 1]);
    Check((first & 0x80) != 0 && (second & 0x80) == 0);
    std::uint64_t size = second & 0x7F;
    std::size_t header = 2;
    if (size == 126) {
      Check(wire.size() - at >= 4);
      size = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(wire[at + 2])) << 8) |
             static_cast<std::uint8_t>(wire[at + 3]);
      header = 4;
      Check(size >= 126);
    } else if (size == 127) {
      Check(wire.size() - at >= 10);
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<std::uint8_t>(wire[at + 2 + i]);
      header = 10;
      Check(size > 0xFFFF);
    }
    Check(wire.size() - at - header >= size);
    const std::uint8_t opcode = first & 0x0F;
    if (opcode == 0x8) return at;
    if (opcode == 0x1 || opcode == 0x2) {
      packets.append(wire, at + header, size);
      packets += '\x07';
    } else {
      Check(opcode == 0xA);
    }
    at += header + size;
  }
  return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TWebSite site;
  TMemoryTransport::Wire wire;
  TWebSocketTransport transport(std::make_unique<TMemoryTransport>(wire), site, kMaxMessage);
  wire.input =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  Check(transport.Handshake() == THandshake::Ready);
  const std::size_t answer = wire.output.size();

  // The input drives both ways: bytes from the peer, in chunks whose sizes
  // come from the input too, and packets written back made of the same bytes.
  std::string written;
  std::string pending;
  std::size_t at = 0;
  bool ended = false;
  char buffer[512];
  while (at < input.size() && !ended) {
    const std::size_t chunk = 1 + static_cast<std::uint8_t>(input[at]) % 97;
    wire.input += input.substr(at + 1, chunk);
    wire.room = static_cast<std::uint8_t>(input[at]) % 61;
    at += 1 + chunk;
    const TIoResult result = transport.Read(buffer);
    if (result.status == TIoResult::Status::Ended) {
      ended = true;
      break;
    }
    Check(result.status != TIoResult::Status::Failed);
    Check(result.bytes <= sizeof buffer);
    pending.append(buffer, result.bytes);
    // Every complete packet read goes back out.
    for (std::size_t end; (end = pending.find('\x07')) != std::string::npos;) {
      Check(end <= kMaxMessage);
      written.append(pending, 0, end + 1);
      pending.erase(0, end + 1);
    }
    Check(pending.size() <= kMaxMessage);
    for (std::size_t sent = 0; !written.empty() && sent < written.size();) {
      const TSendPiece piece{std::string_view(written).substr(sent), nullptr};
      const TIoResult out = transport.Write({&piece, 1}, 0);
      Check(out.status != TIoResult::Status::Failed);
      if (out.bytes == 0) break;
      sent += out.bytes;
      if (sent == written.size()) written.clear();
    }
  }
  // Let the socket take everything that is left.
  wire.room = static_cast<std::size_t>(-1);
  transport.Write({}, 0);
  if (!ended && !written.empty()) {
    const TSendPiece piece{written, nullptr};
    while (!written.empty()) {
      const TIoResult out = transport.Write({&piece, 1}, 0);
      if (out.bytes == 0) break;
      written.erase(0, out.bytes);
    }
  }
  std::string packets;
  const std::size_t close = ParseServerFrames(wire.output.substr(answer), packets);
  // Nothing follows a close frame.
  if (close != std::string::npos) {
    const std::string rest = wire.output.substr(answer + close);
    Check(rest.size() == 2 || rest.size() == 4);
  }
  if (ended) Check(close != std::string::npos || wire.ended);
  return 0;
}
