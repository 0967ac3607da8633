// libFuzzer target for the Redis reply reader: arbitrary bytes from a
// server, fed whole and in pieces. Nothing may crash or leak; the replies
// and the verdict must not depend on how the bytes were cut; a reader with a
// small limit must stay within it. Any violation aborts.
//
// Input: byte 0 is the size of the pieces (1..256), the rest the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/RespReader.h"

namespace {

struct TOutcome {
  std::vector<TRespReply> replies;
  bool failed = false;
};

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "reply reader property violated: %s\n", what);
  std::abort();
}

TOutcome Read(std::string_view bytes, std::size_t piece, std::size_t limit) {
  TRespReader reader(limit);
  TOutcome outcome;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.Feed(bytes.substr(at, piece));
      Require(reader.Unparsed() <= limit, "more bytes unparsed than the limit");
      while (std::optional<TRespReply> reply = reader.Take()) outcome.replies.push_back(std::move(*reply));
    }
  } catch (const ERespError&) {
    outcome.failed = true;
  }
  if (outcome.failed) {
    bool again = false;
    try {
      reader.Take();
    } catch (const ERespError&) {
      again = true;
    }
    Require(again, "a reader that failed went on");
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A limit no input reaches: only the protocol decides.
  constexpr std::size_t kRoomy = std::size_t{1} << 20;
  const TOutcome whole = Read(bytes, bytes.size() + 1, kRoomy);
  const TOutcome cut = Read(bytes, piece, kRoomy);
  Require(whole.failed == cut.failed, "the verdict depends on how the bytes were cut");
  Require(whole.replies == cut.replies, "the replies depend on how the bytes were cut");

  // A small limit: replies and unparsed bytes beyond it throw, never grow.
  Read(bytes, piece, 256);
  return 0;
}
