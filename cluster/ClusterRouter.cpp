/*
 * Turns this node's relays, claims and departures into entries for log_, and acts on them when
 * they come back through Apply, among those of the other nodes. SendTo alone skips the order and
 * delivers at once. Between the two halves pending_ holds what a connection waits for: the number
 * of its relays still out, the continuations behind them and its claim. A connection ends with
 * Leave and then Departed. Losing the cluster empties pending_ and puts the open connections into
 * stale_, which keeps them silent until they have departed.
 */
#include "cluster/ClusterRouter.h"

#include <utility>

#include "base/Log.h"
#include "io/CustomWinSocket.h"
#include "io/ServerSocket.h"
#include "relay/EasySocketInfo.h"

TClusterRouter::TClusterRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters,
                               TClusterLog& log)
    : server_(server), log_(log), local_(server, limits, counters) {
  // Started in the body, when every member the callbacks use has been constructed.
  log_.Start({.joined = [this](TClusterDirectory directory) { Joined(std::move(directory)); },
              .entry = [this](const TClusterEntry& entry) { Apply(entry); },
              .lost = [this](const std::string& why) { Lost(why); }});
}

TClusterRouter::~TClusterRouter() = default;

void TClusterRouter::SendTo(TEasySocketInfo* Info, std::string_view Text) { local_.SendTo(Info, Text); }

void TClusterRouter::SendToAll(std::string_view Text) {
  // Connection 0 stands for no sender, so ApplyRelay counts nothing back for it.
  log_.Append(TClusterEntry::Relay(log_.Node(), 0, TRoute::All, {}, std::string(Text)));
}

void TClusterRouter::SendToOther(TEasySocketInfo* Except, std::string_view Text) {
  if (Except && stale_.contains(Except->ConnectionOrder)) return;
  // Named after its sender, it comes back as one of the sender's relays
  // (a notice of its login): counted as those are, while it is open.
  if (Except && !Except->Socket->Closing()) ++PendingOf(*Except).relaysOut;
  log_.Append(
      TClusterEntry::Relay(log_.Node(), Except ? Except->ConnectionOrder : 0, TRoute::Other, {}, std::string(Text)));
}

// Does not look the user up here: the session that gets the text is the one active when the entry
// comes back.
void TClusterRouter::SendToUser(std::string_view UserID, std::string_view Text) {
  log_.Append(TClusterEntry::Relay(log_.Node(), 0, TRoute::User, std::string(UserID), std::string(Text)));
}

void TClusterRouter::Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) {
  if (stale_.contains(Sender.ConnectionOrder)) return;
  // Counted down again by RelayBack when the entry returns.
  ++PendingOf(Sender).relaysOut;
  log_.Append(TClusterEntry::Relay(log_.Node(), Sender.ConnectionOrder, Route,
                              Route == TRoute::User ? std::string(UserID) : std::string(), std::string(Text)));
}

TEasySocketInfo* TClusterRouter::FindUser(std::string_view UserID) const { return local_.FindUser(UserID); }

std::uint32_t TClusterRouter::HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                                      std::size_t Bytes) {
  // Nothing piles up while the order is out of reach: TCP holds the senders.
  if (!joined_ || !log_.Writable()) return kHeldForClusterMs;
  return local_.HoldFor(Sender, Route, UserID, Bytes);
}

// Runs before Departed, and leaves an entry behind only for a connection that has claimed.
void TClusterRouter::Leave(TEasySocketInfo& Info) {
  local_.Leave(Info);
  const auto it = pending_.find(Info.ConnectionOrder);
  if (it == pending_.end() || it->second.record != &Info) return;
  // Its continuations never run; a claim's leaving is still to be told.
  if (!it->second.claimed) {
    pending_.erase(it);
    return;
  }
  // The null record tells Departed that Leave has run, and with relaysOut at 0 the relays still on
  // their way back are ignored by RelayBack.
  it->second = TPending{};
  it->second.claimed = true;
}

void TClusterRouter::Departed(TEasySocketInfo& Info) {
  // The other nodes have already let go of this connection, so there is no leaving to tell; its
  // mark is no longer needed.
  if (stale_.erase(Info.ConnectionOrder) > 0) return;
  const auto it = pending_.find(Info.ConnectionOrder);
  if (it == pending_.end() || it->second.record) return;
  const bool claimed = it->second.claimed;
  pending_.erase(it);
  // After the departure's own notice, so that every node hears of the
  // leaving after it.
  if (claimed) log_.Append(TClusterEntry::Leave(log_.Node(), Info.ConnectionOrder));
}

// Done runs from Act once the directory makes the session active, which may take a later entry
// than the claim's own. It does not run if the connection leaves first or is stale.
void TClusterRouter::Claim(TEasySocketInfo& Record, std::string_view UserID,
                           std::function<void(const TClaimResult&)> Done) {
  if (stale_.contains(Record.ConnectionOrder)) return;
  TPending& pending = PendingOf(Record);
  pending.claimDone = std::move(Done);
  pending.claimed = true;
  log_.Append(TClusterEntry::Claim(log_.Node(), Record.ConnectionOrder, std::string(UserID), Record.UserName));
}

void TClusterRouter::ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) {
  // The waiting branch reads the directory when it runs, not now, so the list includes what was
  // applied in the meantime.
  if (TPending* pending = WithRelaysOut(Asker))
    pending->afterRelays.push_back([this, done = std::move(Done)] { done(directory_.Users()); });
  else
    Done(directory_.Users());
}

// False means that nothing is out and Done was not kept: the caller has to go on by itself.
bool TClusterRouter::AwaitOwnRelays(TEasySocketInfo& Record, std::function<void()> Done) {
  TPending* pending = WithRelaysOut(Record);
  if (pending) pending->afterRelays.push_back(std::move(Done));
  return pending != nullptr;
}

TClusterRouter::TPending* TClusterRouter::WithRelaysOut(const TEasySocketInfo& record) {
  const auto it = pending_.find(record.ConnectionOrder);
  return it == pending_.end() || it->second.relaysOut == 0 ? nullptr : &it->second;
}

// stale_ is left alone, so connections from before a loss stay silent after joining again.
void TClusterRouter::Joined(TClusterDirectory directory) {
  directory_ = std::move(directory);
  joined_ = true;
  Log::Write(Log::Level::Info, "cluster",
             "cluster: joined as node " + ClusterNodeText(log_.Node()) + ", " +
                 std::to_string(directory_.ActiveCount()) + " users logged in elsewhere");
}

void TClusterRouter::Lost(const std::string& why) {
  joined_ = false;
  // What these connections would still send belongs to a node that the
  // others have let go of: it goes nowhere.
  std::vector<TCustomWinSocket*> open;
  // Sockets are gathered first and closed last, so that closing cannot disturb this walk over the
  // server's list. Those already closing need no mark: with pending_ cleared, Departed finds
  // nothing to tell for them.
  for (int i = 0; i < server_.ActiveConnections(); ++i) {
    TCustomWinSocket* socket = server_.Connections(i);
    if (socket->Closing()) continue;
    open.push_back(socket);
    if (const auto* info = static_cast<const TEasySocketInfo*>(socket->Data())) stale_.insert(info->ConnectionOrder);
  }
  // Cleared before the sockets close, so that no continuation or claim answer runs for them.
  pending_.clear();
  directory_ = TClusterDirectory();
  Log::Write(Log::Level::Warn, "cluster",
             "cluster: left: " + why + "; closing " + std::to_string(open.size()) +
                 (open.size() == 1 ? " connection (" : " connections (") + CloseCauseName(TCloseCause::ClusterLost) +
                 ")");
  for (TCustomWinSocket* socket : open) socket->Close(TCloseCause::ClusterLost);
}

void TClusterRouter::Apply(const TClusterEntry& entry) {
  switch (entry.kind) {
    case TClusterEntryKind::Relay:
      // A gone node's entries can still reach the stream after the entry that declared it gone;
      // its relays are dropped here.
      if (!directory_.IsGone(entry.node)) ApplyRelay(entry);
      return;
    case TClusterEntryKind::Claim:
      Act(entry, directory_.Claim(entry.node, entry.connectionOrder, entry.userID, entry.userName));
      return;
    case TClusterEntryKind::Leave:
      Act(entry, directory_.Leave(entry.node, entry.connectionOrder));
      return;
    case TClusterEntryKind::Up:
      directory_.Up(entry.node, entry.nodeName);
      return;
    case TClusterEntryKind::Gone:
      // Leaves the directory unapplied, since Lost replaces it with an empty one.
      if (entry.goneNode == log_.Node()) {
        Lost("declared gone by node " + ClusterNodeText(entry.node));
        return;
      }
      Act(entry, directory_.Gone(entry.node, entry.goneNode));
      return;
  }
}

void TClusterRouter::ApplyRelay(const TClusterEntry& entry) {
  const std::uint64_t self = log_.Node();
  const bool own = entry.node == self;
  switch (entry.route) {
    case TRoute::All:
      local_.SendToAll(entry.text);
      break;
    case TRoute::Other:
      // Only the sender's own node can leave it out. For a relay from connection 5 of node 2, node
      // 2 skips that connection while node 3 delivers to all of its users. A sender that has left
      // meanwhile is no longer found, and all get it.
      if (TEasySocketInfo* sender = own ? Local(entry.connectionOrder) : nullptr)
        local_.SendToOther(sender, entry.text);
      else
        local_.SendToAll(entry.text);
      break;
    case TRoute::User:
      // Every node looks up the same active session, but only the one that holds it delivers;
      // without such a session the text is dropped.
      if (const TClusterSession* session = directory_.ActiveOf(entry.userID); session && session->ref.node == self)
        local_.SendTo(Local(session->ref.connectionOrder), entry.text);
      break;
  }
  // Comes after the delivery: the sender is found through its pending_ entry, which RelayBack may
  // erase, and the continuations must find the relay already delivered.
  if (own && entry.connectionOrder != 0) RelayBack(entry.connectionOrder);
}

void TClusterRouter::Act(const TClusterEntry& entry, const TClusterChanges& change) {
  const std::uint64_t self = log_.Node();
  // A claim of this node's that displaces sessions keeps the first of them
  // for its answer.
  if (entry.kind == TClusterEntryKind::Claim && entry.node == self && !change.displaced.empty()) {
    // Kept in pending_ because the claim may become active only with a later entry, whose own
    // changes no longer name this session.
    if (const auto it = pending_.find(entry.connectionOrder); it != pending_.end())
      it->second.displaced = change.displaced.front().ref;
  }
  for (const TClusterSession& session : change.displaced) {
    if (session.ref.node != self) continue;
    TEasySocketInfo* older = Local(session.ref.connectionOrder);
    if (older && !older->Socket->Closing()) local_.Displace(*older);
  }
  if (departureText_) {
    // Each node tells its own users of departures anywhere in the cluster, so the notice needs no
    // entry of its own.
    for (const TClusterSession& session : change.departed)
      local_.SendToAll(departureText_({session.ref, session.userID, session.userName}));
  }
  for (const TClusterSession& session : change.activated) {
    if (session.ref.node != self) continue;
    const auto it = pending_.find(session.ref.connectionOrder);
    if (it == pending_.end() || !it->second.claimDone) continue;
    // Taken out before the call, so that it runs once and may change pending_ freely.
    const auto done = std::exchange(it->second.claimDone, nullptr);
    done(TClaimResult{it->second.displaced});
  }
}

void TClusterRouter::RelayBack(std::uint64_t connectionOrder) {
  const auto it = pending_.find(connectionOrder);
  if (it == pending_.end() || it->second.relaysOut == 0) return;
  // With two relays out, the first to return leaves 1 and the second runs what waits. A relay sent
  // after the wait began is counted too and prolongs it.
  if (--it->second.relaysOut > 0) return;
  // Moved out first, as the entry may be erased on the next step or by a continuation.
  auto waiting = std::exchange(it->second.afterRelays, {});
  // Without a claim, nothing more is kept for it.
  if (!it->second.claimed) pending_.erase(it);
  // Each may start more relays of its own, or close the record.
  for (auto& done : waiting) done();
}

TClusterRouter::TPending& TClusterRouter::PendingOf(TEasySocketInfo& record) {
  TPending& pending = pending_[record.ConnectionOrder];
  pending.record = &record;
  return pending;
}

// Finds only connections with an entry in pending_. A claimed one keeps its entry until it
// departs, which is how Act and ApplyRelay reach a logged-in session.
TEasySocketInfo* TClusterRouter::Local(std::uint64_t connectionOrder) const {
  const auto it = pending_.find(connectionOrder);
  return it == pending_.end() ? nullptr : it->second.record;
}
