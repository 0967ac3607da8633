#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ClusterLog.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"

class TMemoryClusterLog;

// The shared order of a cluster in memory, for tests: one vector of
// entries that every node's log appends to, each node reading it from its
// own position in a task of its loop, so that an entry comes back only
// after a turn, as after a round trip, or after a latency the test sets.
// The test may stop a node's reading, cut it off (appends wait, as while
// Redis is away), or declare it lost.
class TMemoryClusterHub {
 public:
  std::size_t Size() const { return entries_.size(); }
  const TClusterEntry& At(std::size_t index) const { return entries_[index]; }
  // An entry is read only this long after it was added.
  void SetLatency(std::chrono::milliseconds latency) { latency_ = latency; }

 private:
  friend class TMemoryClusterLog;
  using Clock = std::chrono::steady_clock;
  void Add(TClusterEntry entry);

  std::vector<TClusterEntry> entries_;
  std::vector<Clock::time_point> added_;
  std::chrono::milliseconds latency_{0};
  std::vector<TMemoryClusterLog*> logs_;
  std::uint64_t nextNode_ = 1;
};

class TMemoryClusterLog final : public TClusterLog {
 public:
  TMemoryClusterLog(EventLoop& loop, TMemoryClusterHub& hub);
  ~TMemoryClusterLog() override;

  void Start(TEvents events) override;
  std::uint64_t Node() const override { return node_; }
  bool Writable() const override { return writable_; }
  void Append(TClusterEntry entry) override;

  // Reading stops and goes on where it stood.
  void SetReading(bool reading);
  // Appends wait in order while the node is cut off, and go out after.
  void SetWritable(bool writable);
  // What a Redis that lets the node go would do: the node is out, and joins
  // again as a new node, from the directory as it then is.
  void Lose(const std::string& why);
  std::size_t Waiting() const { return outbox_.size(); }
  // Every entry of the order so far has been handed to the node.
  bool CaughtUp() const { return position_ >= hub_.Size(); }

 private:
  friend class TMemoryClusterHub;
  void Join();
  void Deliver();

  TMemoryClusterHub& hub_;
  TEvents events_;
  std::uint64_t node_ = 0;
  std::size_t position_ = 0;
  bool reading_ = true;
  bool writable_ = true;
  std::vector<TClusterEntry> outbox_;
  LoopTask deliver_;
  // Wakes the reading once the next entry is old enough.
  LoopTimer later_;
};
