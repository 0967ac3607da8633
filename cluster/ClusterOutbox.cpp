/*
 * Queues a node's entries and sends them in turn, keeping each until Redis has answered it. sent_
 * splits waiting_: entries before it have been sent or answered, the rest are still to go. Add
 * only queues, so Send must follow. An entry is numbered when first sent and keeps that number
 * through a Rewind, so readers can drop a second copy. epoch_ marks answers from before a Rewind
 * or Clear as stale.
 */
#include "cluster/ClusterOutbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Log.h"

TClusterOutbox::TClusterOutbox(TRedisConnection& redis, const TClusterKeys& keys, TRedisScript& append,
                               std::uint32_t keepMs)
    : redis_(redis), keys_(keys), append_(append), keepMs_(keepMs) {}

void TClusterOutbox::Add(TClusterEntry entry) {
  const std::size_t bytes =
      kEntryOverhead + entry.text.size() + entry.userID.size() + entry.userName.size() + entry.nodeName.size();
  bytes_ += bytes;
  waiting_.push_back({std::move(entry), bytes, false});
}

void TClusterOutbox::Clear() {
  waiting_.clear();
  bytes_ = 0;
  sent_ = 0;
  ++epoch_;
}

void TClusterOutbox::Renumber(std::uint64_t node) {
  node_ = node;
  numbered_ = 0;
}

TClusterEntry TClusterOutbox::Number(TClusterEntry entry) {
  entry.node = node_;
  entry.sequence = ++numbered_;
  return entry;
}

void TClusterOutbox::Write(const TClusterEntry& entry, TRedisConnection::Done done) {
  std::vector<std::string> args;
  // A relay is a plain XADD: Redis picks the id, and ~ lets it trim less than the bound allows.
  // The other kinds go through the script, which also gets the directory and sessions keys and
  // takes the bound as its first argument.
  if (entry.kind == TClusterEntryKind::Relay)
    args = {"XADD", keys_.Stream(), "MINID", "~", TrimBelow(), "*"};
  else
    args = {TrimBelow()};
  for (auto& [name, value] : entry.Encode()) {
    args.push_back(std::move(name));
    args.push_back(std::move(value));
  }
  if (entry.kind == TClusterEntryKind::Relay) {
    redis_.Command(args, std::move(done));
    return;
  }
  append_.Run(redis_, {keys_.Stream(), keys_.Directory(), keys_.Sessions()}, args, std::move(done));
}

void TClusterOutbox::Send() {
  refused_ = false;
  while (sent_ < waiting_.size() && redis_.Ready()) {
    TWaiting& waiting = waiting_[sent_];
    // Answered out of turn on a connection lost since.
    if (waiting.answered) {
      ++sent_;
      continue;
    }
    if (waiting.entry.sequence == 0) waiting.entry = Number(std::move(waiting.entry));
    const std::uint64_t epoch = epoch_;
    const std::uint64_t sequence = waiting.entry.sequence;
    Write(waiting.entry, [this, epoch, sequence](const TRedisAnswer& answer) { Answered(epoch, sequence, answer); });
    // Answered may run inside Write and set refused_. sent_ then stays put, so the same entry is
    // tried first next time.
    if (refused_) return;
    ++sent_;
  }
}

void TClusterOutbox::Rewind() {
  sent_ = 0;
  ++epoch_;
}

void TClusterOutbox::Answered(std::uint64_t epoch, std::uint64_t sequence, const TRedisAnswer& answer) {
  if (!answer.Answered()) {
    // Refused at once goes again later; lost comes with a Rewind.
    if (answer.Failure() == TRedisFailure::NotReady || answer.Failure() == TRedisFailure::OutputFull) refused_ = true;
    return;
  }
  if (epoch != epoch_) return;
  const auto sent = waiting_.begin() + static_cast<std::ptrdiff_t>(sent_);
  const auto found =
      std::find_if(waiting_.begin(), sent, [&](const TWaiting& waiting) { return waiting.entry.sequence == sequence; });
  if (found == sent) return;
  if (TRedisScript::NoScript(answer)) {
    // It ran nothing, and what was sent after it may be in the stream by
    // now: it goes next, under a number above theirs, or readers would
    // take it for a copy of an entry they had.
    TWaiting again = std::move(*found);
    // With 5, 6 and 7 sent, 7 the last number given, and 5 answered this way, the queue becomes 6,
    // 7 and the old 5, which Send numbers 8.
    again.entry.sequence = 0;
    waiting_.erase(found);
    --sent_;
    waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(sent_), std::move(again));
    Send();
    return;
  }
  if (answer.Reply().IsError()) {
    if (OnRefused)
      OnRefused("Redis refused entry " + std::to_string(sequence) + ": " + Log::Quote(answer.Reply().Text()));
    return;
  }
  found->answered = true;
  bool left = false;
  // Entries leave only from the front, so one answered ahead of an older one stays until that is
  // answered too.
  while (!waiting_.empty() && waiting_.front().answered) {
    bytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
    --sent_;
    left = true;
  }
  if (!left) return;
  // Room may have come in the connection's output.
  Send();
  if (OnAnswered) OnAnswered();
}

std::string TClusterOutbox::TrimBelow() const {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // At 10000 ms with keepMs_ at 4000 this gives 6000-0, the lowest stream id of that millisecond.
  const long long below = now - static_cast<long long>(keepMs_);
  return below > 0 ? std::to_string(below) + "-0" : "0";
}
