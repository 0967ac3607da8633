#include "relay/LocalRouter.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/Tick.h"
#include "io/CustomWinSocket.h"
#include "io/ServerSocket.h"
#include "relay/EasySocketInfo.h"

TLocalRouter::TLocalRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters)
    : server_(server), limits_(limits), counters_(counters) {}

TLocalRouter::~TLocalRouter() = default;

// Kept in the record's router slot; all zero, it is on no order.
struct TLocalRouter::OrderPlace {
  Order* order = nullptr;
  Order::iterator at;
};

TLocalRouter::OrderPlace TLocalRouter::PlaceOf(const TEasySocketInfo& info) {
  return info.RouterSlot.Load<OrderPlace>();
}

bool TLocalRouter::Listens(const TEasySocketInfo& info) { return PlaceOf(info).order != nullptr; }

// A listener that has polled lately, and since its login. One whose own
// input waits (its poll behind a held packet) still counts until the
// attentive time is over: a chain of holds, or two clients holding each
// other, thus lasts no longer.
bool TLocalRouter::Attentive(const TEasySocketInfo& info) const { return AttentiveFor(info) > 0; }

void TLocalRouter::EnterOrder(TEasySocketInfo& info) {
  Order& order = Attentive(info) ? attentive_ : inattentive_;
  // A queue that was just sent has the least fill key of all; the hint
  // makes that case, the one of every poll, take constant time.
  info.RouterSlot.Store(OrderPlace{&order, order.emplace_hint(order.end(), info.SendBuffer.FillKey(), &info)});
}

void TLocalRouter::LeaveOrder(TEasySocketInfo& info) {
  const OrderPlace place = PlaceOf(info);
  place.order->erase(place.at);
  info.RouterSlot.Store(OrderPlace{});
}

void TLocalRouter::Join(TEasySocketInfo& info) {
  if (Listens(info)) return;
  users_.Add(info);
  info.SendBuffer.Listen(broadcasts_);
  // A fresh login has not read anything yet; one that never will must not
  // hold the senders back meanwhile.
  info.ShownReading = false;
  EnterOrder(info);
}

void TLocalRouter::Leave(TEasySocketInfo& info) {
  if (!Listens(info)) return;
  users_.Remove(info);
  LeaveOrder(info);
  info.SendBuffer.StopListening();
}

void TLocalRouter::Renamed(TEasySocketInfo& info, std::string_view oldID) {
  if (Listens(info)) users_.Rename(info, oldID);
}

void TLocalRouter::QueueChanged(TEasySocketInfo& info) {
  const OrderPlace place = PlaceOf(info);
  if (!place.order) return;
  Order& order = Attentive(info) ? attentive_ : inattentive_;
  const std::int64_t fillKey = info.SendBuffer.FillKey();
  if (place.order == &order && place.at->first == fillKey) return;
  auto node = place.order->extract(place.at);
  node.key() = fillKey;
  info.RouterSlot.Store(OrderPlace{&order, order.insert(order.end(), std::move(node))});
}

void TLocalRouter::SendTo(TEasySocketInfo* Info, std::string_view Text) {
  if (!Info) return;
  const bool queued = Info->QueueText(Text);
  // Making room may have sent the queue, even when the text did not fit.
  QueueChanged(*Info);
  if (!queued) return;
  ++counters_.directSends;
  ++counters_.deliveries;
}

void TLocalRouter::SendToAll(std::string_view Text) { SendToOther(nullptr, Text); }

void TLocalRouter::CollectPastCap(const TEasySocketInfo* except, std::size_t bytes,
                                  std::vector<TEasySocketInfo*>& past) {
  const auto cap = static_cast<std::int64_t>(limits_.maxSendBuffer);
  const auto end = static_cast<std::int64_t>(broadcasts_.End() + bytes);
  for (Order* order : {&attentive_, &inattentive_}) {
    for (const auto& [fillKey, info] : *order) {
      if (fillKey + end <= cap) break;
      if (info == except) continue;
      ++visited_;
      past.push_back(info);
    }
  }
}

void TLocalRouter::SendToOther(TEasySocketInfo* Except, std::string_view Text) {
  const bool exceptListens = Except && Listens(*Except);
  if (Listeners() == (exceptListens ? 1u : 0u)) return;  // nobody to reach
  const std::size_t bytes = Text.size() + 1;
  std::vector<TEasySocketInfo*> past;
  // Not the sender's: its own broadcast is a gap in its queue, which is not
  // queued.
  CollectPastCap(Except, bytes, past);
  // In the order a walk down the connection list meets them, newest first,
  // so that their departures come in that order too.
  std::sort(past.begin(), past.end(), [](const TEasySocketInfo* a, const TEasySocketInfo* b) {
    return a->ConnectionOrder > b->ConnectionOrder;
  });
  // Those that cannot make room close; none of them gets the broadcast.
  for (TEasySocketInfo* info : past) {
    info->MakeRoom(bytes);
    QueueChanged(*info);
  }
  const bool stillListens = Except && Listens(*Except);
  if (Listeners() == (stillListens ? 1u : 0u)) return;
  const TBroadcastLog::Position start = broadcasts_.Append(Text);
  ++counters_.broadcasts;
  counters_.deliveries += Listeners() - (stillListens ? 1 : 0);
  if (stillListens) {
    Except->SendBuffer.Skip(start, limits_.maxSendBuffer);
    QueueChanged(*Except);
  }
}

void TLocalRouter::Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) {
  switch (Route) {
    case TRoute::All:
      SendToAll(Text);
      return;
    case TRoute::Other:
      SendToOther(&Sender, Text);
      return;
    case TRoute::User:
      SendToUser(UserID, Text);
      return;
  }
}

void TLocalRouter::SendToUser(std::string_view UserID, std::string_view Text) { SendTo(FindUser(UserID), Text); }

TEasySocketInfo* TLocalRouter::FindUser(std::string_view UserID) const { return users_.Newest(UserID); }

void TLocalRouter::Claim(TEasySocketInfo&, std::string_view UserID, std::function<void(const TClaimResult&)> Done) {
  TClaimResult result;
  if (TEasySocketInfo* older = FindUser(UserID)) {
    result.displaced = TSessionRef{TSessionRef::kLocalNode, older->ConnectionOrder};
    Displace(*older);
  }
  Done(result);
}

void TLocalRouter::Displace(TEasySocketInfo& older) {
  // What was broadcast to it while it was logged in stays queued, and goes
  // out ahead of the notice.
  older.SetLoggedIn(false);
  Leave(older);
  if (displacedNotice_) displacedNotice_(older);
  older.Socket->Close(TCloseCause::Displaced);
  server_.RunDepartures();
}

// In the order of the connection list, as a walk down it meets them.
void TLocalRouter::ListUsers(TEasySocketInfo&, std::function<void(std::vector<TUserEntry>)> Done) {
  std::vector<TUserEntry> users;
  for (int i = 0; i < server_.ActiveConnections(); ++i) {
    const TCustomWinSocket& socket = *server_.Connections(i);
    if (socket.Closing()) continue;
    const auto* info = static_cast<const TEasySocketInfo*>(socket.Data());
    if (info && info->LoggedIn())
      users.push_back({{TSessionRef::kLocalNode, info->ConnectionOrder}, info->UserID(), info->UserName});
  }
  Done(std::move(users));
}

std::uint32_t TLocalRouter::AttentiveFor(const TEasySocketInfo& info) const {
  if (!info.ShownReading) return 0;
  const auto since = static_cast<std::uint32_t>(Tick::Now() - info.LastPoll);
  return since < limits_.attentiveMs ? limits_.attentiveMs - since : 0;
}

// A full queue holds the relay back until its listener polls, or until it
// is no longer attentive. The sender's own queue never holds it: its polls
// wait behind the packet.
std::uint32_t TLocalRouter::HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                                    std::size_t Bytes) {
  const std::size_t soft = limits_.queueSoftLimit;
  if (Route == TRoute::User) {
    const TEasySocketInfo* target = FindUser(UserID);
    if (!target || target == &Sender || target->QueuedSize() + Bytes <= soft) return 0;
    return AttentiveFor(*target);
  }
  // The fullest attentive queues come first; one that turns out not to be
  // attentive any more moves to the others for good, until it polls.
  for (auto at = attentive_.begin(); at != attentive_.end();) {
    TEasySocketInfo& info = *at->second;
    if (&info == &Sender) {
      ++at;
      continue;
    }
    if (info.QueuedSize() + Bytes <= soft) return 0;
    if (const std::uint32_t wait = AttentiveFor(info)) return wait;
    const auto next = std::next(at);
    ++visited_;
    QueueChanged(info);
    at = next;
  }
  return 0;
}
