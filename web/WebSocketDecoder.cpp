/*
 * Turns raw client bytes, cut anywhere, into unmasked payloads with one end byte after each
 * message. Decode alternates between two stages: ReadHeader collects a header and hands it to
 * StartFrame, then Payload unmasks what has come and EndFrame closes the frame. Progress lives in
 * members, so a call may end in the middle of a header or payload and the next one resumes there.
 * Control frames are gathered aside and leave the state of an unfinished message alone. A
 * violation or the peer's close frame ends the loop.
 */
#include "web/WebSocketDecoder.h"

#include <algorithm>
#include <cstring>

using namespace WebSocketFrame;

namespace {

bool IsControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Two fixed bytes, the extended length if there is one, and the 4-byte mask: a second byte of 0xFE
// gives 2 + 2 + 4 = 8, and 0xFF gives 14, all that header_ holds.
std::size_t HeaderLength(std::uint8_t second) {
  const std::uint8_t length = second & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
}

}  // namespace

std::size_t TWebSocketDecoder::Decode(std::string_view raw, char* out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  char* const start = out;
  while (p < end && !Stopped()) {
    if (stage_ == Stage::Header)
      ReadHeader(p, end);
    else
      Payload(p, end, out);
    // A frame ends once its payload is in, at once for one without payload.
    if (!Stopped() && stage_ == Stage::Payload && left_ == 0) EndFrame(out);
  }
  return static_cast<std::size_t>(out - start);
}

void TWebSocketDecoder::ReadHeader(const char*& p, const char* end) {
  while (p < end) {
    header_[headerHave_++] = static_cast<std::uint8_t>(*p++);
    if (headerHave_ == 2) {
      // Everything that can be judged from the first two bytes is judged
      // before the rest arrives.
      const std::uint8_t first = header_[0];
      const std::uint8_t second = header_[1];
      const std::uint8_t opcode = first & 0x0F;
      const bool known = opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
      if ((first & 0x70) != 0 || !known || !(second & 0x80)) {
        Fail(kProtocolError);
        return;
      }
      // Refusing long control payloads here is what keeps Payload within control_.
      if (IsControl(opcode) && (!(first & 0x80) || (second & 0x7F) > kMaxControlPayload)) {
        Fail(kProtocolError);
        return;
      }
    }
    if (headerHave_ >= 2 && headerHave_ == HeaderLength(header_[1])) {
      StartFrame();
      return;
    }
  }
}

void TWebSocketDecoder::StartFrame() {
  const std::uint8_t first = header_[0];
  const std::uint8_t second = header_[1];
  const std::uint8_t opcode = first & 0x0F;
  std::uint64_t length = second & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    at = 10;
    if (length >> 63) {
      Fail(kProtocolError);
      return;
    }
  }
  std::memcpy(mask_, header_ + at, 4);
  headerSize_ = headerHave_;
  headerHave_ = 0;
  maskAt_ = 0;
  fin_ = (first & 0x80) != 0;
  opcode_ = opcode;
  left_ = length;

  if (IsControl(opcode)) {
    controlSize_ = 0;
  } else {
    // A continuation needs a message to continue; a new message may not
    // start inside another.
    if ((opcode == kContinuation) != inMessage_) {
      Fail(kProtocolError);
      return;
    }
    if (opcode != kContinuation) {
      inMessage_ = true;
      messageOpcode_ = opcode;
      messageSize_ = 0;
      utf8_.Reset();
    }
    // The subtraction cannot wrap, as messageSize_ never passes maxMessage_, while a sum with a
    // huge length could. With a cap of 1000 and 900 taken, a fragment of 101 is refused.
    if (length > maxMessage_ - messageSize_) {
      Fail(kTooBig);
      return;
    }
    messageSize_ += length;
  }
  stage_ = Stage::Payload;
}

void TWebSocketDecoder::Payload(const char*& p, const char* end, char*& out) {
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(end - p)));
  char* target = IsControl(opcode_) ? control_ + controlSize_ : out;
  for (std::size_t i = 0; i < count; ++i) {
    // maskAt_ carries over between calls: a payload split after 5 bytes goes on with mask_[1].
    target[i] = static_cast<char>(p[i] ^ mask_[maskAt_]);
    maskAt_ = (maskAt_ + 1) & 3;
  }
  p += count;
  left_ -= count;
  if (IsControl(opcode_)) {
    controlSize_ = static_cast<std::uint8_t>(controlSize_ + count);
    return;
  }
  // The bytes are already in the buffer, but out moves only after both checks, so Decode does not
  // count a refused piece.
  const std::string_view bytes(out, count);
  if (bytes.find(endByte_) != std::string_view::npos) {
    Fail(kInvalidData);
    return;
  }
  if (messageOpcode_ == kText && !utf8_.Feed(bytes)) {
    Fail(kInvalidData);
    return;
  }
  out += count;
}

void TWebSocketDecoder::EndFrame(char*& out) {
  stage_ = Stage::Header;
  // A ping with 5 bytes of payload counts 6 + 5 = 11; a 200-byte fragment counts just its 8 header
  // bytes.
  if (IsControl(opcode_) || !fin_) {
    ++unseen_.frames;
    unseen_.bytes += headerSize_ + (IsControl(opcode_) ? controlSize_ : 0);
  }
  if (IsControl(opcode_)) {
    ControlFrameDone();
    return;
  }
  if (!fin_) return;
  inMessage_ = false;
  // Checked only at the message's end, since a character may straddle two fragments.
  if (messageOpcode_ == kText && !utf8_.Complete()) {
    Fail(kInvalidData);
    return;
  }
  *out++ = endByte_;
}

void TWebSocketDecoder::ControlFrameDone() {
  const std::string_view payload(control_, controlSize_);
  switch (opcode_) {
    case kPing:
      // Copied because the next control frame overwrites control_.
      std::memcpy(ping_, control_, controlSize_);
      pingSize_ = controlSize_;
      pingDue_ = true;
      return;
    case kPong:
      return;
    case kClose:
      if (payload.size() == 1) {
        Fail(kProtocolError);
        return;
      }
      if (payload.size() >= 2) {
        // The casts keep a negative char from sign-extending over the high byte: 0x03 0xE8 gives
        // 1000.
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(payload[1]));
        if (!IsValidCloseCode(code)) {
          Fail(kProtocolError);
          return;
        }
        if (!TUtf8Validator::IsValid(payload.substr(2))) {
          Fail(kInvalidData);
          return;
        }
        peerCloseCode_ = code;
      }
      peerClosed_ = true;
      return;
    default:
      return;
  }
}
