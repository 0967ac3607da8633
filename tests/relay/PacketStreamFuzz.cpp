// libFuzzer target for the 0x07 stream framer: the input is a small program
// of operations and the bytes it appends, run on one TStreamFramer and
// checked against a plain string of everything appended and a read
// position. Any violation aborts.
//
// Input: byte 0 is the program's length N, bytes 1..N the program, the rest
// the bytes to append. The program repeats while it still appends, so that a
// few operations can trickle a long stream; what is left is appended at the
// end and every packet taken.

#include "relay/StreamFramer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr char kEnd = TStreamFramer::kTerminator;

void PrintHex(const char* label, std::string_view bytes) {
  // Enough to see where two strings part without flooding the log.
  constexpr std::size_t kShown = 96;
  std::fprintf(stderr, "  %s (%zu bytes):", label, bytes.size());
  for (std::size_t i = 0; i < std::min(bytes.size(), kShown); ++i) {
    std::fprintf(stderr, " %02x", static_cast<unsigned char>(bytes[i]));
  }
  std::fprintf(stderr, "%s\n", bytes.size() > kShown ? " ..." : "");
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "stream framer property violated: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

void RequireSame(std::string_view actual, std::string_view expected, const char* what) {
  if (actual == expected) return;
  std::fprintf(stderr, "stream framer property violated: %s\n", what);
  PrintHex("framer", actual);
  PrintHex("expected", expected);
  std::abort();
}

// Bounds the work of one input: each step compares the untaken bytes.
constexpr std::size_t kMaxSteps = 4096;

enum Op : std::uint8_t {
  kAppendShort,    // argument bytes, 0..31
  kAppendLong,     // argument * 16 bytes
  kExtract,
  kExtractPutBack, // argument bit 0: extract again at once
  kHasPacket,
  kDiscardTaken,
  kReleaseSpareMemory,
  kExtractAll,
};

class TChecked {
 public:
  void Append(std::string_view bytes) {
    CheckViews();
    framer_.AppendReceived(bytes);
    all_.append(bytes);
  }

  // One ExtractPacket, checked; true when it took a packet.
  bool Extract() {
    std::string_view packet = "stale";
    const bool found = framer_.ExtractPacket(packet);
    const std::size_t end = all_.find(kEnd, read_);
    Require(found == (end != std::string::npos), "ExtractPacket disagrees on whether a packet is complete");
    if (!found) {
      Require(packet.empty(), "a failed ExtractPacket left a packet");
      return false;
    }
    const std::string_view expected = std::string_view(all_).substr(read_, end - read_);
    RequireSame(packet, expected, "extracted packet differs from the next packet");
    lastRead_ = read_;
    read_ = end + 1;
    taken_.emplace_back(expected);
    live_.emplace_back(packet, expected);
    return true;
  }

  void PutBack() {
    framer_.PutBack();
    read_ = lastRead_;
    taken_.pop_back();
  }

  void HasPacket() {
    Require(framer_.HasPacket() == (all_.find(kEnd, read_) != std::string::npos),
            "HasPacket disagrees on whether a packet is complete");
  }

  void DiscardTaken() {
    CheckViews();
    framer_.DiscardTaken();
  }

  void ReleaseSpareMemory() {
    CheckViews();
    framer_.ReleaseSpareMemory();
  }

  void CheckState() const {
    RequireSame(framer_.Buffered(), std::string_view(all_).substr(read_),
                "Buffered differs from the untaken bytes");
    Require(framer_.ScannedBytes() <= all_.size(),
            "ScannedBytes passed the bytes appended: a byte was looked at twice");
  }

  void CheckEnd() {
    CheckViews();
    CheckState();
    std::string joined;
    for (const std::string& packet : taken_) {
      joined += packet;
      joined += kEnd;
    }
    joined += framer_.Buffered();
    RequireSame(joined, all_, "taken packets and Buffered do not add up to the bytes appended");
    // No packet is complete now, so every byte has been looked at; once.
    if (framer_.ScannedBytes() != all_.size()) {
      std::fprintf(stderr, "  scanned %zu, appended %zu\n", framer_.ScannedBytes(), all_.size());
      Fail("ScannedBytes differs from the bytes appended once all are looked at");
    }
  }

  const std::vector<std::string>& Taken() const { return taken_; }

 private:
  // Views from ExtractPacket must hold their packets until the next append
  // or discard; checked just before one.
  void CheckViews() {
    for (const auto& [view, copy] : live_) {
      RequireSame(view, copy, "a packet view changed before the next append or discard");
    }
    live_.clear();
  }

  TStreamFramer framer_;
  std::string all_;
  std::size_t read_ = 0;
  std::size_t lastRead_ = 0;
  std::vector<std::string> taken_;
  std::vector<std::pair<std::string_view, std::string>> live_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t programLength =
      std::min<std::size_t>(static_cast<std::uint8_t>(input[0]), input.size() - 1);
  const std::string_view program = input.substr(1, programLength);
  std::string_view rest = input.substr(1 + programLength);

  TChecked framer;
  auto append = [&](std::size_t count) {
    count = std::min(count, rest.size());
    framer.Append(rest.substr(0, count));
    rest.remove_prefix(count);
  };

  std::size_t steps = 0;
  bool appended = true;
  while (!program.empty() && appended && steps < kMaxSteps) {
    appended = false;
    for (std::size_t i = 0; i < program.size() && steps < kMaxSteps; ++i, ++steps) {
      const auto code = static_cast<std::uint8_t>(program[i]);
      const unsigned argument = code >> 3;
      switch (static_cast<Op>(code & 7)) {
        case kAppendShort:
        case kAppendLong: {
          const std::size_t count = (code & 7) == kAppendShort ? argument : argument * 16;
          appended = appended || (count && !rest.empty());
          append(count);
          break;
        }
        case kExtract:
          framer.Extract();
          break;
        case kExtractPutBack:
          if (framer.Extract()) {
            const std::string again = framer.Taken().back();
            framer.PutBack();
            framer.CheckState();
            if (argument & 1) {
              Require(framer.Extract(), "nothing to extract after a PutBack");
              RequireSame(framer.Taken().back(), again, "PutBack then ExtractPacket gave another packet");
            }
          }
          break;
        case kHasPacket:
          framer.HasPacket();
          break;
        case kDiscardTaken:
          framer.DiscardTaken();
          break;
        case kReleaseSpareMemory:
          framer.ReleaseSpareMemory();
          break;
        case kExtractAll:
          while (framer.Extract()) framer.CheckState();
          break;
      }
      framer.CheckState();
    }
  }

  append(rest.size());
  framer.CheckState();
  while (framer.Extract()) framer.CheckState();
  framer.CheckEnd();
  return 0;
}
