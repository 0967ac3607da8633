/*
 * Keeps the cluster's table of user sessions by applying log entries one after another; no clock
 * or chance enters, so the outcome rests on the starting state and the order of entries. Each user
 * ID has a list of session keys in claim order. A claim displaces the newest session in the list,
 * and becomes active at once only if the list was empty; otherwise it waits until the older ones
 * have left. Apply hands each entry to its handler, which updates the sessions and their indexes
 * together and returns what was displaced, activated or departed. A snapshot restores the same
 * state, or is refused.
 */
#include "cluster/ClusterDirectory.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "cluster/ClusterSnapshot.h"

namespace {

[[noreturn]] void Inconsistent(const char* what) {
  throw std::invalid_argument(std::string("cluster snapshot: ").append(what));
}

}  // namespace

TClusterDirectory::TClusterDirectory(const TClusterSnapshot& snapshot)
    : FClaims(snapshot.claims), FActivations(snapshot.activations) {
  // Nodes are loaded before sessions because the session checks below ask IsGone.
  for (const TClusterNode& node : snapshot.nodes) {
    if (node.id == 0) Inconsistent("a node id of 0");
    if (!FNodes.emplace(node.id, node).second) Inconsistent("a node twice");
  }
  std::vector<const TClusterSession*> byClaim;
  for (const TClusterSession& session : snapshot.sessions) {
    if (session.ref.node == 0) Inconsistent("a session of node 0");
    if (IsGone(session.ref.node)) Inconsistent("a session of a gone node");
    // Claim hands out ++FClaims, so a larger order would be given out a second time later: with 5
    // claims counted, orders 1 to 5 are valid and the next claim gets 6.
    if (session.claimOrder == 0 || session.claimOrder > FClaims) Inconsistent("a claim order out of range");
    if (session.activeOrder > FActivations) Inconsistent("an active order out of range");
    const bool active = session.state == TClusterSessionState::Active;
    const bool waiting = session.state == TClusterSessionState::Waiting;
    // A displaced session passes with or without an active order: Claim leaves the order in place
    // when it displaces an active session, and one displaced while waiting never had any.
    if ((active && session.activeOrder == 0) || (waiting && session.activeOrder != 0)) {
      Inconsistent("an active order that disagrees with the state");
    }
    if (!FSessions.emplace(KeyOf(session.ref), session).second) Inconsistent("a session twice");
    byClaim.push_back(&session);
  }

  // FByUser and FActive are not taken from the snapshot but rebuilt here; adding sessions by claim
  // order puts each user's list in the order Claim would have built.
  std::sort(byClaim.begin(), byClaim.end(),
            [](const TClusterSession* a, const TClusterSession* b) { return a->claimOrder < b->claimOrder; });
  std::uint64_t lastClaim = 0;
  for (const TClusterSession* session : byClaim) {
    if (session->claimOrder == lastClaim) Inconsistent("a claim order twice");
    lastClaim = session->claimOrder;
    std::vector<TKey>& list = FByUser[session->userID];
    if (!list.empty() && FSessions.at(list.back()).state != TClusterSessionState::Displaced) {
      Inconsistent("a session claimed after one that its claim did not displace");
    }
    list.push_back(KeyOf(session->ref));
    if (session->state == TClusterSessionState::Active) {
      // Being active means standing at the front of the list, which Promote and ActiveOf rely on.
      if (list.size() != 1) Inconsistent("an active session behind an older one");
      if (!FActive.emplace(session->activeOrder, list.back()).second) Inconsistent("an active order twice");
    }
  }
  for (const auto& [userID, list] : FByUser) {
    // Such a session would have been activated by its own claim or by the departure of the last
    // one before it.
    if (FSessions.at(list.front()).state == TClusterSessionState::Waiting) {
      Inconsistent("a session waiting for no older one");
    }
  }
}

TClusterChanges TClusterDirectory::Apply(const TClusterEntry& entry) {
  switch (entry.kind) {
    case TClusterEntryKind::Claim:
      return Claim(entry.node, entry.connectionOrder, entry.userID, entry.userName);
    case TClusterEntryKind::Leave:
      return Leave(entry.node, entry.connectionOrder);
    case TClusterEntryKind::Up:
      Up(entry.node, entry.nodeName);
      return {};
    case TClusterEntryKind::Gone:
      return Gone(entry.node, entry.goneNode);
    // Changes nothing in the directory.
    case TClusterEntryKind::Relay:
      break;
  }
  return {};
}

TClusterChanges TClusterDirectory::Claim(std::uint64_t node, std::uint64_t connectionOrder, std::string_view userID,
                                         std::string_view userName) {
  TClusterChanges changes;
  const TKey key{node, connectionOrder};
  // A repeated claim for the same connection is ignored, so it neither displaces the session
  // itself nor uses up a claim order.
  if (IsGone(node) || FSessions.contains(key)) return changes;

  auto found = FByUser.find(userID);
  if (found == FByUser.end()) found = FByUser.emplace(std::string(userID), std::vector<TKey>{}).first;
  std::vector<TKey>& list = found->second;
  // Every claim before displaced the ones before it, so only the newest
  // can still be waiting or active.
  if (!list.empty()) {
    TClusterSession& newest = FSessions.at(list.back());
    if (newest.state != TClusterSessionState::Displaced) {
      if (newest.state == TClusterSessionState::Active) FActive.erase(newest.activeOrder);
      newest.state = TClusterSessionState::Displaced;
      changes.displaced.push_back(newest);
    }
  }

  TClusterSession& session = FSessions[key];
  session.ref = {node, connectionOrder};
  session.userID = userID;
  session.userName = userName;
  session.claimOrder = ++FClaims;
  list.push_back(key);
  // Example: A, B and C claim one ID in turn. A is active, B's claim displaces A and waits, C's
  // displaces B and waits. C becomes active only when both A and B have left, in whichever order.
  if (list.size() == 1) Activate(session, changes);
  return changes;
}

TClusterChanges TClusterDirectory::Leave(std::uint64_t node, std::uint64_t connectionOrder) {
  // A gone node has no sessions left to leave.
  TClusterChanges changes;
  const auto found = FSessions.find({node, connectionOrder});
  if (found == FSessions.end()) return changes;
  // A copy, since the session that holds the ID is erased before Promote needs it.
  const std::string userID = found->second.userID;
  Unlink(found->second);
  FSessions.erase(found);
  Promote(userID, changes);
  return changes;
}

TClusterChanges TClusterDirectory::Gone(std::uint64_t node, std::uint64_t gone) {
  TClusterChanges changes;
  if (IsGone(node) || IsGone(gone)) return changes;
  // The record stays for good, even for a node that never came up: it is what makes later entries
  // from that node have no effect.
  TClusterNode& record = FNodes[gone];
  record.id = gone;
  record.gone = true;

  // All of its sessions go before any other becomes active, so that none
  // of its own becomes active on the way out.
  std::vector<std::string> users;
  // These views point into the sessions, which stay in place until the erase after the loop. The
  // users vector holds copies for Promote, in session order, so activation orders come out the
  // same on every replay.
  std::unordered_set<std::string_view> seen;
  const auto first = FSessions.lower_bound({gone, 0});
  auto at = first;
  for (; at != FSessions.end() && at->first.first == gone; ++at) {
    const TClusterSession& session = at->second;
    if (session.Announced()) changes.departed.push_back(session);
    if (seen.insert(session.userID).second) users.push_back(session.userID);
    Unlink(session);
  }
  FSessions.erase(first, at);
  for (const std::string& userID : users) Promote(userID, changes);
  return changes;
}

void TClusterDirectory::Up(std::uint64_t node, std::string_view name) {
  if (IsGone(node)) return;
  TClusterNode& record = FNodes[node];
  record.id = node;
  record.name = name;
}

void TClusterDirectory::Activate(TClusterSession& session, TClusterChanges& changes) {
  session.state = TClusterSessionState::Active;
  session.activeOrder = ++FActivations;
  FActive.emplace(session.activeOrder, KeyOf(session.ref));
  changes.activated.push_back(session);
}

// Takes a session out of both indexes but leaves it in FSessions for the caller to erase
// afterwards. An emptied list is removed, so front() and back() elsewhere find at least one key.
void TClusterDirectory::Unlink(const TClusterSession& session) {
  if (session.state == TClusterSessionState::Active) FActive.erase(session.activeOrder);
  const auto found = FByUser.find(session.userID);
  std::erase(found->second, KeyOf(session.ref));
  if (found->second.empty()) FByUser.erase(found);
}

// Only the front of the list can move up. If it is displaced but still connected, or already
// active, nothing happens.
void TClusterDirectory::Promote(const std::string& userID, TClusterChanges& changes) {
  const auto found = FByUser.find(userID);
  if (found == FByUser.end()) return;
  TClusterSession& first = FSessions.at(found->second.front());
  if (first.state == TClusterSessionState::Waiting) Activate(first, changes);
}

std::vector<TUserEntry> TClusterDirectory::Users() const {
  std::vector<TUserEntry> users;
  users.reserve(FActive.size());
  for (const auto& [order, key] : FActive) {
    const TClusterSession& session = FSessions.at(key);
    users.push_back({session.ref, session.userID, session.userName});
  }
  return users;
}

// Looking at the front is enough, as any session behind it is waiting or displaced. The pointer
// leads into FSessions, so don't keep it across an Apply.
const TClusterSession* TClusterDirectory::ActiveOf(std::string_view userID) const {
  const auto found = FByUser.find(userID);
  if (found == FByUser.end()) return nullptr;
  const TClusterSession& first = FSessions.at(found->second.front());
  return first.state == TClusterSessionState::Active ? &first : nullptr;
}

const TClusterSession* TClusterDirectory::Find(TSessionRef ref) const {
  const auto found = FSessions.find(KeyOf(ref));
  return found == FSessions.end() ? nullptr : &found->second;
}

std::vector<TClusterSession> TClusterDirectory::Sessions() const {
  std::vector<TClusterSession> sessions;
  sessions.reserve(FSessions.size());
  for (const auto& [key, session] : FSessions) sessions.push_back(session);
  return sessions;
}

std::vector<TClusterNode> TClusterDirectory::Nodes() const {
  std::vector<TClusterNode> nodes;
  nodes.reserve(FNodes.size());
  for (const auto& [id, node] : FNodes) nodes.push_back(node);
  return nodes;
}

// A node without a record counts as not gone, so its claims are accepted even before its Up entry.
bool TClusterDirectory::IsGone(std::uint64_t node) const {
  const auto found = FNodes.find(node);
  return found != FNodes.end() && found->second.gone;
}

// FByUser and FActive are left out because they follow from the sessions' claim and active orders.
bool TClusterDirectory::operator==(const TClusterDirectory& other) const {
  return FSessions == other.FSessions && FNodes == other.FNodes && FClaims == other.FClaims &&
         FActivations == other.FActivations;
}
