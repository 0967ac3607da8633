#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

#include "base/TickClock.h"
#include "cluster/ClusterKeys.h"
#include "cluster/ClusterLog.h"
#include "cluster/ClusterOutbox.h"
#include "cluster/ClusterReader.h"
#include "cluster/ClusterSettings.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"
#include "redis/RedisConnection.h"
#include "redis/RedisScript.h"
#include "tls/TlsClientContext.h"

// The cluster's shared order in a Redis stream, over two connections of
// its own: one for commands, one blocked in XREAD.
//
// Joining: a new random node id, its liveness key (SET NX PX ttl), the
// snapshot script (the directory and the stream position in one step),
// an up entry, then joined(directory) and reading on from the position.
// Appends wait in an outbox (ClusterOutbox.h) and leave it when Redis has
// answered for them; what a lost connection left unanswered goes again.
//
// Liveness: the key is refreshed every TTL/3 (SET XX). A refresh that
// finds no key, or none that succeeds for a TTL, means the others may have
// declared this node gone: it is lost. Every TTL/2 or so each other live
// node's key is looked at, and a node whose key has lapsed is declared
// gone through the append script. Reading a gone of this node, or finding
// its place in the order trimmed away (ClusterReader.h), loses it too.
//
// Lost: the outbox is cleared, lost(why) is told, and the node joins again
// under a new id, which first declares the old one gone, until it can.
class TRedisClusterLog final : public TClusterLog {
 public:
  // The outbox may hold this many entries, and bytes of them, and still be
  // writable. The router holds its senders while it is not, so this is
  // what one burst of relays queues behind a slow Redis: a few round trips'
  // worth, which keeps a relay's wait and the node's memory small.
  static constexpr std::size_t kWritableEntries = 256;
  static constexpr std::size_t kWritableBytes = std::size_t{1} << 20;
  // A TTL below this leaves no time for a round trip to refresh the key.
  static constexpr std::uint32_t kLeastTtlMs = 30;

  struct TCounters {
    bool joined = false;
    // The nodes up as of the entries read, this one among them once its
    // up has been read.
    std::size_t nodes = 0;
    // Nodes the entries read declared gone, since the start.
    std::uint64_t nodesGone = 0;
    std::uint64_t joins = 0;
    std::uint64_t losses = 0;
    std::uint64_t entriesApplied = 0;
    std::uint64_t entriesRefused = 0;
    std::uint64_t duplicatesDropped = 0;
    // Between the last entry's id and the moment it was read.
    std::uint64_t streamLagMs = 0;
    std::size_t appendsWaiting = 0;
    // Of either connection.
    std::uint64_t reconnects = 0;
    // Not writable since the start, in all.
    std::uint64_t heldMs = 0;
  };

  // std::invalid_argument for settings that cannot work (a TTL below
  // kLeastTtlMs, a keep below twice the TTL, a bad cluster name, a node
  // name longer than entries hold); ETlsError for TLS files that do not
  // load.
  TRedisClusterLog(EventLoop& loop, TClusterSettings settings);
  ~TRedisClusterLog() override;
  TRedisClusterLog(const TRedisClusterLog&) = delete;
  TRedisClusterLog& operator=(const TRedisClusterLog&) = delete;

  void Start(TEvents events) override;
  std::uint64_t Node() const override { return node_; }
  bool Writable() const override;
  void Append(TClusterEntry entry) override;

  bool Joined() const { return phase_ == TPhase::Joined; }
  TCounters Counters() const;
  const TClusterKeys& Keys() const { return keys_; }

 private:
  enum class TPhase { Idle, Joining, Joined };

  void CommandsReady();
  void CommandsLost(const std::string& reason);
  // A join attempt under a new id, at once when the connection is ready.
  void BeginJoin();
  void ClaimKey();
  void TakeSnapshot();
  void Announce(std::shared_ptr<TClusterDirectory> directory, std::string position);
  void Joined(std::shared_ptr<TClusterDirectory> directory, const std::string& position);
  // Whether the answer is one for the join attempt under way.
  bool JoinAnswer(std::uint64_t attempt, const TRedisAnswer& answer);
  void JoinFailed(const std::string& why);
  void Lose(const std::string& why);

  void Refresh();
  // A refresh sent at sentAt was answered: the key lives a TTL from then.
  void Confirmed(std::uint64_t sentAt);
  void DeadlinePassed();
  void Sweep();
  void ArmSweep();

  void Read(const TClusterEntry& entry);
  bool IsGone(std::uint64_t node) const;
  // Counts the time not writable; called wherever that may change.
  void NoteWritable();

  TClusterSettings settings_;
  TClusterKeys keys_;
  std::unique_ptr<TTlsClientContext> tls_;
  TRedisScript append_;
  TRedisScript snapshot_;
  std::unique_ptr<TRedisConnection> commands_;
  std::unique_ptr<TRedisConnection> reading_;
  TClusterOutbox outbox_;
  TClusterReader reader_;
  TEvents events_;

  TPhase phase_ = TPhase::Idle;
  std::uint64_t node_ = 0;
  // The node this one was before it was lost, still to be declared gone.
  std::uint64_t former_ = 0;
  // Numbers join attempts and joins: the answer to an older one is dropped.
  std::uint64_t attempt_ = 0;
  // The key has been refreshed on this connection, so appends may go.
  bool refreshed_ = false;
  // When the last refresh that was answered was sent, in clock_'s ticks.
  std::uint64_t confirmedAt_ = 0;
  // The nodes the entries read have named, and whether each is gone.
  std::map<std::uint64_t, bool> nodes_;
  // Declared gone by this node, and not read back yet.
  std::unordered_set<std::uint64_t> declaring_;

  mutable TTickClock clock_;
  std::mt19937 random_;
  LoopTimer refresh_;
  LoopTimer deadline_;
  LoopTimer sweep_;
  LoopTimer retry_;
  // When the command connection was lost, while it is.
  std::optional<std::uint64_t> downSince_;
  bool held_ = false;
  std::uint64_t heldSince_ = 0;
  std::uint64_t heldMs_ = 0;
  std::uint64_t joins_ = 0;
  std::uint64_t losses_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t gone_ = 0;
  std::shared_ptr<char> life_ = std::make_shared<char>();
};
