#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "cluster/ClusterEntry.h"
#include "redis/RedisConnection.h"

// Reads the stream in order, after a position, on a connection of its own
// that blocks in XREAD, and hands on each entry once: one this node cannot
// read is counted, logged and passed over, and one whose writer has handed
// on as high a number already (it was sent again after a lost connection)
// is dropped.
//
// When its connection comes back it first asks whether the stream still
// holds the last entry read. If not, the stream was trimmed past it or
// Redis lost its data: the entries after it may be gone unread, and the
// place in the order is lost.
class TClusterReader {
 public:
  // Entries asked for by one XREAD; one at a time after a lost connection,
  // in case a batch was too large a reply to take.
  static constexpr int kBatch = 128;

  struct TCounters {
    std::uint64_t refused = 0;
    std::uint64_t duplicates = 0;
    // Between the last entry's id and the moment it was read.
    std::uint64_t lagMs = 0;
  };

  TClusterReader(TRedisConnection& redis, std::string stream, std::uint32_t blockMs, std::uint32_t replyTimeoutMs,
                 TClusterEntryLimits limits = {});
  ~TClusterReader();
  TClusterReader(const TClusterReader&) = delete;
  TClusterReader& operator=(const TClusterReader&) = delete;

  // The next entry of the order. It may call anything here, Stop included.
  std::function<void(const TClusterEntry& entry)> OnEntry;
  // The place in the order is lost; reading has stopped.
  std::function<void(const std::string& what)> OnLost;

  // Reads what comes after position, a stream id ("0-0" for all); every
  // writer's numbers start afresh.
  void Begin(std::string position);
  void Stop();
  // The connection was lost, and is ready again.
  void Interrupted();
  void Reconnected();
  // A gone node's entries count for nothing any more: its numbers go.
  void Forget(std::uint64_t node);

  const std::string& Position() const { return position_; }
  const TCounters& Counters() const { return counters_; }

 private:
  void Check();
  void Read();
  // False once reading stopped or this object went.
  bool Deliver(const TRespReply& reply);
  void Lose(const std::string& what);

  TRedisConnection& redis_;
  std::string stream_;
  std::uint32_t blockMs_;
  std::uint32_t replyTimeoutMs_;
  TClusterEntryLimits limits_;
  std::string position_ = "0-0";
  bool reading_ = false;
  bool checkFirst_ = false;
  bool careful_ = false;
  // Numbers each Begin and Stop: an answer to an older one is dropped.
  std::uint64_t epoch_ = 0;
  // The highest number each writer has handed on.
  std::unordered_map<std::uint64_t, std::uint64_t> numbers_;
  TCounters counters_;
  std::shared_ptr<char> life_ = std::make_shared<char>();
};
