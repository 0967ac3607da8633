#include "web/Utf8.h"

#include <cstring>

namespace {

// The states after a lead byte, by what the next byte may be.
enum : std::uint8_t {
  kAccept = 0,
  kReject = 1,
  kTail1,        // one continuation byte 80..BF left
  kTail2,        // two left
  kTail3,        // three left
  kAfterE0,      // A0..BF, then one more
  kAfterED,      // 80..9F (no surrogates), then one more
  kAfterF0,      // 90..BF, then two more
  kAfterF4,      // 80..8F (nothing past U+10FFFF), then two more
};

std::uint8_t Step(std::uint8_t state, unsigned char byte) {
  const bool tail = byte >= 0x80 && byte <= 0xBF;
  switch (state) {
    case kAccept:
      if (byte < 0x80) return kAccept;
      if (byte >= 0xC2 && byte <= 0xDF) return kTail1;
      if (byte == 0xE0) return kAfterE0;
      if (byte == 0xED) return kAfterED;
      if (byte >= 0xE1 && byte <= 0xEF) return kTail2;
      if (byte == 0xF0) return kAfterF0;
      if (byte >= 0xF1 && byte <= 0xF3) return kTail3;
      if (byte == 0xF4) return kAfterF4;
      return kReject;
    case kTail1:
      return tail ? kAccept : kReject;
    case kTail2:
      return tail ? kTail1 : kReject;
    case kTail3:
      return tail ? kTail2 : kReject;
    case kAfterE0:
      return byte >= 0xA0 && byte <= 0xBF ? kTail1 : kReject;
    case kAfterED:
      return byte >= 0x80 && byte <= 0x9F ? kTail1 : kReject;
    case kAfterF0:
      return byte >= 0x90 && byte <= 0xBF ? kTail2 : kReject;
    case kAfterF4:
      return byte >= 0x80 && byte <= 0x8F ? kTail2 : kReject;
    default:
      return kReject;
  }
}

}  // namespace

bool TUtf8Validator::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  std::uint8_t state = state_;
  while (p < end && state != kReject) {
    // Chat text is mostly ASCII: between characters, eight bytes without a
    // high bit are passed over at once.
    if (state == kAccept) {
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
    }
    state = Step(state, static_cast<unsigned char>(*p++));
  }
  state_ = state;
  return state != kReject;
}
