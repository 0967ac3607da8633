/*
 * Keeps one list of entries in the hub and lets each log read it from its own position. Adding an
 * entry asks every registered log for a delivery, and Deliver hands over what is old enough. The
 * hub must outlive its logs, which hold a reference to it and unregister when destroyed.
 */
#include "tests/cluster/MemoryClusterLog.h"

#include <algorithm>
#include <utility>

void TMemoryClusterHub::Add(TClusterEntry entry) {
  entries_.push_back(std::move(entry));
  added_.push_back(Clock::now());
  for (TMemoryClusterLog* log : logs_) log->deliver_.Request();
}

TMemoryClusterLog::TMemoryClusterLog(EventLoop& loop, TMemoryClusterHub& hub)
    : hub_(hub), deliver_(loop, [this] { Deliver(); }), later_(loop, [this] { Deliver(); }) {
  hub_.logs_.push_back(this);
}

TMemoryClusterLog::~TMemoryClusterLog() { std::erase(hub_.logs_, this); }

void TMemoryClusterLog::Start(TEvents events) {
  events_ = std::move(events);
  Join();
}

void TMemoryClusterLog::Join() {
  node_ = hub_.nextNode_++;
  // The directory as the whole order so far makes it, and reading from its end.
  TClusterDirectory directory;
  for (const TClusterEntry& entry : hub_.entries_) directory.Apply(entry);
  // Taken before the node's own up is added, so the node reads that up as an entry: after 5
  // entries it starts at index 5, where the up lands.
  position_ = hub_.entries_.size();
  hub_.Add(TClusterEntry::Up(node_, "node " + std::to_string(node_)));
  if (events_.joined) events_.joined(std::move(directory));
}

void TMemoryClusterLog::Append(TClusterEntry entry) {
  entry.node = node_;
  if (!writable_) {
    outbox_.push_back(std::move(entry));
    return;
  }
  hub_.Add(std::move(entry));
}

void TMemoryClusterLog::SetReading(bool reading) {
  reading_ = reading;
  if (reading_) deliver_.Request();
}

void TMemoryClusterLog::SetWritable(bool writable) {
  writable_ = writable;
  if (!writable_) return;
  for (TClusterEntry& entry : std::exchange(outbox_, {})) hub_.Add(std::move(entry));
}

void TMemoryClusterLog::Lose(const std::string& why) {
  outbox_.clear();
  // The gone goes in under the old number and before Join, so the directory the node joins from
  // already includes it.
  hub_.Add(TClusterEntry::Gone(node_, node_));
  if (events_.lost) events_.lost(why);
  Join();
}

void TMemoryClusterLog::Deliver() {
  // An entry's handler may append, which asks for another delivery: the
  // ones appended meanwhile come in a later turn.
  const std::size_t end = hub_.entries_.size();
  while (reading_ && position_ < end) {
    const auto age = TMemoryClusterHub::Clock::now() - hub_.added_[position_];
    if (age < hub_.latency_) {
      // Rounded up so the timer does not fire early: with 7.7 ms left it waits 8.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(hub_.latency_ - age);
      if (!later_.Running()) later_.Start(static_cast<std::uint32_t>(wait.count()), false);
      return;
    }
    // A copy, since a handler that appends can make the vector reallocate.
    const TClusterEntry entry = hub_.entries_[position_++];
    if (events_.entry) events_.entry(entry);
  }
}
