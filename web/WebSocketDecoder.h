#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "io/Transport.h"
#include "web/Utf8.h"
#include "web/WebSocketFrame.h"

// Reads a client's WebSocket frames and turns its messages into the packet
// stream: each data message's payload, unmasked, then one end byte. What
// the packet stream cannot carry is refused: a message holding the end byte
// (it would cut the packet in two for every receiver) or longer than the
// receive cap, the latter from its header, before any of it is kept. The
// payload is streamed out as it comes, so a message never waits here; only
// a frame header and a control frame's payload (at most 125 bytes) do.
//
// It stops at the peer's close frame or at the first violation, and takes
// nothing more: the owner answers with a close frame of its own.
class TWebSocketDecoder {
 public:
  TWebSocketDecoder(std::size_t maxMessage, char endByte) : maxMessage_(maxMessage), endByte_(endByte) {}

  // Decodes raw; writes the packet stream to out, which must have room for
  // raw.size() + 1 bytes, and returns how many it wrote.
  std::size_t Decode(std::string_view raw, char* out);

  // The peer's close frame was read, or it broke the rules: nothing more is
  // decoded.
  bool Stopped() const { return peerClosed_ || failure_ != 0; }
  // The close code owed for a violation (1002, 1007, 1009), 0 for none.
  std::uint16_t Failure() const { return failure_; }
  bool PeerClosed() const { return peerClosed_; }
  // The code of the peer's close frame, 0 when it gave none.
  std::uint16_t PeerCloseCode() const { return peerCloseCode_; }

  // The payload of the last ping not answered yet; of several pings read at
  // once only the last is answered, as the protocol allows.
  bool PingDue() const { return pingDue_; }
  std::string_view PingPayload() const { return {ping_, pingSize_}; }
  void PingAnswered() { pingDue_ = false; }

  // The frames decoded since the last call that end no message (control
  // frames, fragments before a message's last), with their bytes that no
  // packet carries: a header, and a control frame's payload. The frame that
  // ends a message is that message's packet, paid for as one.
  TUnseenInput TakeUnseenInput() { return std::exchange(unseen_, {}); }

 private:
  enum class Stage : std::uint8_t { Header, Payload };

  // Takes header bytes; a refused frame stops the decoder.
  void ReadHeader(const char*& p, const char* end);
  void StartFrame();
  void Payload(const char*& p, const char* end, char*& out);
  void EndFrame(char*& out);
  void ControlFrameDone();
  void Fail(std::uint16_t code) { failure_ = code; }

  const std::size_t maxMessage_;
  const char endByte_;
  TUtf8Validator utf8_;
  std::uint64_t left_ = 0;        // payload bytes of the frame still to come
  std::uint64_t messageSize_ = 0;  // of the data message so far
  std::uint16_t failure_ = 0;
  std::uint16_t peerCloseCode_ = 0;
  std::uint8_t header_[14];
  std::uint8_t headerHave_ = 0;
  std::uint8_t headerSize_ = 0;  // of the frame being read
  TUnseenInput unseen_;
  std::uint8_t mask_[4];
  std::uint8_t maskAt_ = 0;
  std::uint8_t opcode_ = 0;
  std::uint8_t messageOpcode_ = 0;  // of the data message in progress
  std::uint8_t controlSize_ = 0;
  std::uint8_t pingSize_ = 0;
  Stage stage_ = Stage::Header;
  bool fin_ = false;
  bool inMessage_ = false;
  bool peerClosed_ = false;
  bool pingDue_ = false;
  char control_[WebSocketFrame::kMaxControlPayload];
  char ping_[WebSocketFrame::kMaxControlPayload];
};
