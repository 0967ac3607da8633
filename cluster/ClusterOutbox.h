#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "cluster/ClusterEntry.h"
#include "cluster/ClusterKeys.h"
#include "redis/RedisConnection.h"
#include "redis/RedisScript.h"

// This node's entries on their way into the stream, in the order they were
// added. They go out pipelined on the command connection: relays by a plain
// XADD, presence entries by the append script. Each one stays until its
// reply comes; a connection lost before then sends the rest again on the
// next one, so the stream may hold an entry twice, and its readers drop
// the second copy by its number.
//
// An entry is numbered when it first goes out, from 1 for its node, so the
// numbers follow the order of the stream. A presence entry that Redis
// answers NOSCRIPT goes again, as EVAL, behind what was sent after it and
// under a new number: after a flush of Redis's scripts, relays on their
// way pass the presence entries before them.
class TClusterOutbox {
 public:
  // What an entry counts for in Bytes() besides its strings.
  static constexpr std::size_t kEntryOverhead = 64;

  TClusterOutbox(TRedisConnection& redis, const TClusterKeys& keys, TRedisScript& append, std::uint32_t keepMs);

  // Redis refused an entry (an error reply): the order cannot go on
  // without it.
  std::function<void(const std::string& what)> OnRefused;
  // An entry has left: Redis holds it, or had nothing to add (a second
  // gone).
  std::function<void()> OnAnswered;

  void Add(TClusterEntry entry);
  // Drops every entry, whatever became of it.
  void Clear();
  // Numbering starts again from 1 for node, for entries none of which has
  // gone out yet.
  void Renumber(std::uint64_t node);
  // The next number of the node's sequence, for an entry written by other
  // means.
  TClusterEntry Number(TClusterEntry entry);
  // Writes one numbered entry as it goes into the stream, trimming the
  // stream behind it.
  void Write(const TClusterEntry& entry, TRedisConnection::Done done);

  // Sends, in order, what has not gone out on this connection yet; while
  // the connection takes no more, the rest waits for a later call.
  void Send();
  // The connection was lost: whatever was not answered goes out again.
  void Rewind();

  std::size_t Size() const { return waiting_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct TWaiting {
    TClusterEntry entry;
    std::size_t bytes = 0;
    bool answered = false;
  };

  void Answered(std::uint64_t epoch, std::uint64_t sequence, const TRedisAnswer& answer);
  // "<now - keep>-0": entries older than that may go.
  std::string TrimBelow() const;

  TRedisConnection& redis_;
  const TClusterKeys& keys_;
  TRedisScript& append_;
  std::uint32_t keepMs_;
  std::deque<TWaiting> waiting_;
  std::size_t bytes_ = 0;
  // How many from the front have gone out on this connection.
  std::size_t sent_ = 0;
  std::uint64_t node_ = 0;
  std::uint64_t numbered_ = 0;
  // Numbers the connections and clears: a reply of an older one is no
  // answer for the entries here now.
  std::uint64_t epoch_ = 0;
  // Set by a refusal inside Command: the connection takes no more now.
  bool refused_ = false;
};
