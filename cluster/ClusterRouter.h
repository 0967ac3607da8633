#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterLog.h"
#include "relay/LocalRouter.h"

class TServerSocket;

// Routing for one node of a cluster. Every relay, claim and departure goes
// into the cluster's shared order (TClusterLog) and takes effect when it
// comes back from there, on every node alike: each node applies each entry
// to its replica of the directory of users and delivers to its own users
// what the entry means for them, through a local router of its own
// records. So every user on every node sees one order of broadcasts, and a
// login's displacement is decided the same way everywhere.
//
// What a connection sends keeps its order across the round trip: its poll
// and its user list wait until its own relays before them are back, and
// its login's OkLogin comes when its claim is in place. While the order is
// out of reach, relays are held (their senders are not read); polls are
// answered with what is queued.
class TClusterRouter final : public TRouter {
 public:
  TClusterRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters, TClusterLog& log);
  ~TClusterRouter() override;
  TClusterRouter(const TClusterRouter&) = delete;
  TClusterRouter& operator=(const TClusterRouter&) = delete;

  void SendTo(TEasySocketInfo* Info, std::string_view Text) override;
  void SendToAll(std::string_view Text) override;
  void SendToOther(TEasySocketInfo* Except, std::string_view Text) override;
  void SendToUser(std::string_view UserID, std::string_view Text) override;
  void Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) override;
  TEasySocketInfo* FindUser(std::string_view UserID) const override;
  std::uint32_t HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                        std::size_t Bytes) override;

  void Join(TEasySocketInfo& Info) override { local_.Join(Info); }
  void Leave(TEasySocketInfo& Info) override;
  void Renamed(TEasySocketInfo& Info, std::string_view OldID) override { local_.Renamed(Info, OldID); }
  void QueueChanged(TEasySocketInfo& Info) override { local_.QueueChanged(Info); }
  void Departed(TEasySocketInfo& Info) override;

  void Claim(TEasySocketInfo& Record, std::string_view UserID,
             std::function<void(const TClaimResult&)> Done) override;
  void ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) override;
  void SetDisplacedNotice(std::function<void(TEasySocketInfo&)> Notice) override {
    local_.SetDisplacedNotice(std::move(Notice));
  }
  void SetDepartureText(std::function<std::string(const TUserEntry&)> Text) override {
    departureText_ = std::move(Text);
  }
  bool AwaitOwnRelays(TEasySocketInfo& Record, std::function<void()> Done) override;

  std::size_t Listeners() const override { return local_.Listeners(); }
  const TBroadcastLog& Broadcasts() const override { return local_.Broadcasts(); }

  bool Joined() const { return joined_; }
  const TClusterDirectory& Directory() const { return directory_; }

  // How long a relay waits while the shared order is out of reach before
  // it asks again.
  static constexpr std::uint32_t kHeldForClusterMs = 100;

 private:
  // What this node waits for on behalf of one of its connections.
  struct TPending {
    TEasySocketInfo* record = nullptr;
    // Its relays not back yet, and what waits for them.
    std::uint64_t relaysOut = 0;
    std::vector<std::function<void()>> afterRelays;
    // Its claim, until the session is logged in everywhere.
    std::function<void(const TClaimResult&)> claimDone;
    std::optional<TSessionRef> displaced;
    // It has claimed a user ID: its departure must be in the order too.
    bool claimed = false;
  };

  void Joined(TClusterDirectory directory);
  void Lost(const std::string& why);
  void Apply(const TClusterEntry& entry);
  void ApplyRelay(const TClusterEntry& entry);
  // Carries out what applying the entry changed in the directory.
  void Act(const TClusterEntry& entry, const TClusterChanges& change);
  void RelayBack(std::uint64_t connectionOrder);
  TPending& PendingOf(TEasySocketInfo& record);
  // What the router keeps for a record with relays not back yet; null when
  // it has none out.
  TPending* WithRelaysOut(const TEasySocketInfo& record);
  // The open record of this node on that connection, if any.
  TEasySocketInfo* Local(std::uint64_t connectionOrder) const;

  TServerSocket& server_;
  TClusterLog& log_;
  TLocalRouter local_;
  TClusterDirectory directory_;
  std::unordered_map<std::uint64_t, TPending> pending_;
  // The connections open when this node left the cluster: the others have
  // let go of them, and nothing of theirs goes out any more.
  std::unordered_set<std::uint64_t> stale_;
  std::function<std::string(const TUserEntry&)> departureText_;
  bool joined_ = false;
};
