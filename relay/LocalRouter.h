#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/BroadcastLog.h"
#include "relay/RelayCounters.h"
#include "relay/Router.h"
#include "relay/ServerLimits.h"
#include "relay/UserIndex.h"

class TServerSocket;

// Routing among the records of this process. It keeps the logged-in
// records by user ID, the broadcast log their queues run into, and the
// listening records ordered by how full their queues are, so that a
// broadcast learns in a step which queues it would take past their cap or
// past the soft limit, however many listen: no broadcast walks them.
class TLocalRouter final : public TRouter {
 public:
  // The router counts what it sends into counters.
  TLocalRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters);
  ~TLocalRouter() override;
  TLocalRouter(const TLocalRouter&) = delete;
  TLocalRouter& operator=(const TLocalRouter&) = delete;

  void SendTo(TEasySocketInfo* Info, std::string_view Text) override;
  void SendToAll(std::string_view Text) override;
  void SendToOther(TEasySocketInfo* Except, std::string_view Text) override;
  void SendToUser(std::string_view UserID, std::string_view Text) override;
  void Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) override;
  TEasySocketInfo* FindUser(std::string_view UserID) const override;
  std::uint32_t HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                        std::size_t Bytes) override;

  void Join(TEasySocketInfo& info) override;
  void Leave(TEasySocketInfo& info) override;
  void Renamed(TEasySocketInfo& info, std::string_view oldID) override;
  void QueueChanged(TEasySocketInfo& info) override;
  void Departed(TEasySocketInfo&) override {}

  // Answered at once: the displaced session, if any, is gone when Done runs.
  void Claim(TEasySocketInfo& Record, std::string_view UserID,
             std::function<void(const TClaimResult&)> Done) override;
  void ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) override;
  void SetDisplacedNotice(std::function<void(TEasySocketInfo&)> Notice) override {
    displacedNotice_ = std::move(Notice);
  }
  // Every user of the chat is of this process: each departure is announced
  // by its own record.
  void SetDepartureText(std::function<std::string(const TUserEntry&)>) override {}
  // Relays are in place as soon as they are made.
  bool AwaitOwnRelays(TEasySocketInfo&, std::function<void()>) override { return false; }

  // Throws out an older login of a user: it leaves the logged-in users, is
  // told why, its connection closes, and its departure is announced.
  void Displace(TEasySocketInfo& older);

  const TServerLimits& Limits() const { return limits_; }
  TBroadcastLog& Broadcasts() { return broadcasts_; }
  const TBroadcastLog& Broadcasts() const override { return broadcasts_; }
  std::size_t Listeners() const override { return attentive_.size() + inattentive_.size(); }
  // Listening records that routing has looked at one by one, for a cap or
  // the soft limit; a measure of how much of its work grows with them.
  std::uint64_t RecordsVisited() const { return visited_; }

 private:
  using Order = std::multimap<std::int64_t, TEasySocketInfo*, std::greater<>>;
  // Where a listening record stands in the order; kept in the record's
  // router slot.
  struct OrderPlace;
  static OrderPlace PlaceOf(const TEasySocketInfo& info);
  static bool Listens(const TEasySocketInfo& info);
  bool Attentive(const TEasySocketInfo& info) const;
  // How much longer the listener counts as attentive, in milliseconds.
  std::uint32_t AttentiveFor(const TEasySocketInfo& info) const;
  void EnterOrder(TEasySocketInfo& info);
  void LeaveOrder(TEasySocketInfo& info);
  // The listeners, except one, that bytes more would take past the cap.
  void CollectPastCap(const TEasySocketInfo* except, std::size_t bytes, std::vector<TEasySocketInfo*>& past);

  TServerSocket& server_;
  const TServerLimits& limits_;
  TRelayCounters& counters_;
  std::function<void(TEasySocketInfo&)> displacedNotice_;
  // Declared before the orders, whose records leave the log as they go.
  TBroadcastLog broadcasts_;
  TUserIndex users_;
  // Listeners that have polled within the attentive time, fullest first,
  // and those that have not.
  Order attentive_;
  Order inattentive_;
  std::uint64_t visited_ = 0;
};
