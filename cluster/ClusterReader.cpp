/*
 * Keeps one XREAD outstanding at a time: the answer's handler delivers the batch, moves the
 * position on and sends the next read, until an error, a Stop or a lost connection breaks the
 * chain. Each request remembers the epoch it was sent in, and its answer is dropped if the epoch
 * has changed since. After a loss the owner calls Interrupted and then Reconnected, which has
 * Check confirm the position before reading resumes.
 */
#include "cluster/ClusterReader.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Log.h"

namespace {

bool IsBulk(const TRespReply& reply) { return reply.Type() == TRespReply::TType::Bulk; }

// The milliseconds of a stream id, "<ms>-<seq>"; nullopt for anything else.
std::optional<std::uint64_t> IdTime(std::string_view id) { return ParseClusterNumber(id.substr(0, id.find('-'))); }

// The wall clock, since stream ids carry milliseconds since 1970; a steady clock counts from
// another zero.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

TClusterReader::TClusterReader(TRedisConnection& redis, std::string stream, std::uint32_t blockMs,
                               std::uint32_t replyTimeoutMs, TClusterEntryLimits limits)
    : redis_(redis), stream_(std::move(stream)), blockMs_(blockMs), replyTimeoutMs_(replyTimeoutMs), limits_(limits) {}

TClusterReader::~TClusterReader() = default;

void TClusterReader::Begin(std::string position) {
  position_ = std::move(position);
  reading_ = true;
  // The position is fresh: nothing can have been trimmed after it yet.
  checkFirst_ = false;
  ++epoch_;
  numbers_.clear();
  // If the connection is not ready, nothing is sent here and Reconnected starts the reading.
  if (redis_.Ready()) Read();
}

void TClusterReader::Stop() {
  reading_ = false;
  ++epoch_;
}

void TClusterReader::Interrupted() {
  if (!reading_) return;
  // Stays set until a check succeeds, so a connection lost in the middle of one leads to another
  // check.
  checkFirst_ = true;
  careful_ = true;
  ++epoch_;
}

void TClusterReader::Reconnected() {
  if (!reading_) return;
  if (checkFirst_) {
    Check();
    return;
  }
  Read();
}

void TClusterReader::Forget(std::uint64_t node) { numbers_.erase(node); }

void TClusterReader::Check() {
  // Nothing read yet: there is no entry to look for.
  if (position_ == "0-0") {
    checkFirst_ = false;
    Read();
    return;
  }
  const std::uint64_t epoch = epoch_;
  // XRANGE includes its start, so the first entry at or after the position must be the position
  // itself. With position 5-0 and a stream that now begins at 9-0, the answer is 9-0 and the place
  // is lost.
  redis_.Command({"XRANGE", stream_, position_, "+", "COUNT", "1"}, [this, epoch](const TRedisAnswer& answer) {
    if (epoch != epoch_ || !answer.Answered()) return;
    const TRespReply& reply = answer.Reply();
    if (reply.IsError()) {
      Lose("XRANGE refused: " + Log::Quote(reply.Text()));
      return;
    }
    const auto& found = reply.Elements();
    const bool holds = !found.empty() && !found[0].Elements().empty() && found[0].Elements()[0].Text() == position_;
    if (!holds) {
      Lose("the stream no longer holds " + position_ + ", the last entry read: trimmed past it, or emptied");
      return;
    }
    checkFirst_ = false;
    Read();
  });
}

void TClusterReader::Read() {
  const std::uint64_t epoch = epoch_;
  const int count = careful_ ? 1 : kBatch;
  redis_.Command(
      {"XREAD", "BLOCK", std::to_string(blockMs_), "COUNT", std::to_string(count), "STREAMS", stream_, position_},
      [this, epoch](const TRedisAnswer& answer) {
        if (epoch != epoch_ || !answer.Answered()) return;
        const TRespReply& reply = answer.Reply();
        if (reply.IsError()) {
          Lose("XREAD refused: " + Log::Quote(reply.Text()));
          return;
        }
        // Nil: nothing came within the block time.
        if (!reply.IsNil() && !Deliver(reply)) return;
        // One answered read ends the caution: after a loss the counts asked for run 1, 128, 128.
        careful_ = false;
        Read();
      },
      replyTimeoutMs_);
}

bool TClusterReader::Deliver(const TRespReply& reply) {
  // [[stream, [[id, [field, value, ...]], ...]]]
  const auto& streams = reply.Elements();
  if (streams.size() != 1 || streams[0].Elements().size() != 2) {
    Lose("an XREAD reply of another shape: " + Log::Quote(reply.Describe()));
    return false;
  }
  // OnEntry may destroy this reader, so both values live on the stack, where they can still be
  // looked at afterwards.
  const std::weak_ptr<char> alive = life_;
  const std::uint64_t epoch = epoch_;
  std::vector<TClusterFieldView> fields;
  for (const TRespReply& item : streams[0].Elements()[1].Elements()) {
    const auto& parts = item.Elements();
    if (parts.size() != 2 || !IsBulk(parts[0])) {
      Lose("an XREAD reply of another shape: " + Log::Quote(reply.Describe()));
      return false;
    }
    // Moved on before decoding, so that a refused entry is not read again forever.
    position_ = parts[0].Text();
    if (const std::optional<std::uint64_t> written = IdTime(position_)) {
      const std::uint64_t now = NowMs();
      // Redis's clock may be ahead of this one: the unsigned difference would wrap, so it counts
      // as 0.
      counters_.lagMs = now > *written ? now - *written : 0;
    }

    fields.clear();
    const auto& values = parts[1].Elements();
    bool strings = values.size() % 2 == 0;
    for (std::size_t i = 0; strings && i < values.size(); i += 2) {
      strings = IsBulk(values[i]) && IsBulk(values[i + 1]);
      if (strings) fields.emplace_back(values[i].Text(), values[i + 1].Text());
    }
    const TClusterDecoded decoded = strings ? TClusterEntry::Decode(fields, limits_) : TClusterDecoded{};
    if (!decoded) {
      ++counters_.refused;
      const std::string why = strings ? Log::Quote(decoded.refusal.Text()) : "fields that are no strings";
      Log::Write(Log::Level::Warn, "cluster entry",
                 [&] { return "cluster: passed over entry " + position_ + " of " + stream_ + ": " + why; });
      continue;
    }
    // A writer not seen before starts at 0, so its entry number 1 passes. After 7, another 7 is
    // dropped and a 9 is accepted: gaps are not looked for.
    std::uint64_t& last = numbers_[decoded.entry->node];
    if (decoded.entry->sequence <= last) {
      ++counters_.duplicates;
      continue;
    }
    // Stored before the call, because OnEntry may call Forget or Begin, which leaves this
    // reference dangling.
    last = decoded.entry->sequence;
    if (OnEntry) OnEntry(*decoded.entry);
    // The life check comes first: epoch_ may be read only while the object exists.
    if (alive.expired() || epoch != epoch_) return false;
  }
  return true;
}

void TClusterReader::Lose(const std::string& what) {
  // Stops before telling, so that a Begin made from OnLost stays in force.
  Stop();
  if (OnLost) OnLost(what);
}
