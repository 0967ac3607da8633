#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/ClusterEntry.h"
#include "relay/Router.h"
#include "relay/SessionRef.h"

struct TClusterSnapshot;

enum class TClusterSessionState {
  Waiting,    // claimed while an older session of its user ID was still there
  Active,     // logged in: in the user list
  Displaced,  // a newer claim took its user ID; its leave is on its way
};

// A session of the cluster as the directory holds it.
struct TClusterSession {
  TSessionRef ref;
  std::string userID;
  std::string userName;
  TClusterSessionState state = TClusterSessionState::Waiting;
  // Its place among all the claims applied, from 1.
  std::uint64_t claimOrder = 0;
  // Its place among all the sessions that became active, from 1; 0 while
  // it never was.
  std::uint64_t activeOrder = 0;

  // Active at some time, so its users heard it come and must hear it go.
  bool Announced() const { return activeOrder != 0; }
  bool operator==(const TClusterSession&) const = default;
};

struct TClusterNode {
  std::uint64_t id = 0;
  std::string name;
  bool gone = false;

  bool operator==(const TClusterNode&) const = default;
};

// What applying one entry asks of the router, each list in the order it
// happened.
struct TClusterChanges {
  // Sessions a claim displaced: each one's node tells it and closes it.
  std::vector<TClusterSession> displaced;
  // Sessions that became active: their users are logged in.
  std::vector<TClusterSession> activated;
  // Announced sessions that went with a gone node, which will never say
  // so itself: every node announces their departure to its own users.
  std::vector<TClusterSession> departed;

  bool operator==(const TClusterChanges&) const = default;
};

// The cluster's sessions and nodes, replayed from the stream: every node
// applies the same entries in the same order and so holds the same
// directory. Nothing else changes it.
//
// The newest claim of a user ID wins. It displaces every older session of
// the ID that a claim has not displaced yet; the new session waits until
// the older ones have left and then becomes active. A displaced session
// never becomes active. A gone node's sessions all go, and whatever it
// writes later changes nothing. A second claim of a session still here
// changes nothing either: a session claims once.
class TClusterDirectory {
 public:
  TClusterDirectory() = default;
  // The directory a snapshot describes; throws std::invalid_argument for
  // one no sequence of entries leads to.
  explicit TClusterDirectory(const TClusterSnapshot& snapshot);

  // Claims, leaves, ups and gones; a relay changes nothing here.
  TClusterChanges Apply(const TClusterEntry& entry);

  TClusterChanges Claim(std::uint64_t node, std::uint64_t connectionOrder, std::string_view userID,
                        std::string_view userName);
  // The session goes, whatever its state; one that is not here (it left
  // already) changes nothing.
  TClusterChanges Leave(std::uint64_t node, std::uint64_t connectionOrder);
  // Written by node, declaring gone: its sessions go, in connection order.
  TClusterChanges Gone(std::uint64_t node, std::uint64_t gone);
  void Up(std::uint64_t node, std::string_view name);

  // The user list: the active sessions in the order they became active.
  std::vector<TUserEntry> Users() const;
  std::size_t ActiveCount() const { return FActive.size(); }
  // The active session of userID, or nullptr.
  const TClusterSession* ActiveOf(std::string_view userID) const;
  const TClusterSession* Find(TSessionRef ref) const;
  // Every session, by node and then connection order.
  std::vector<TClusterSession> Sessions() const;
  // The nodes that came up or were declared gone, by id.
  std::vector<TClusterNode> Nodes() const;
  bool IsGone(std::uint64_t node) const;

  // The counts the next claim and activation number from.
  std::uint64_t Claims() const { return FClaims; }
  std::uint64_t Activations() const { return FActivations; }

  // Equal when every session, node and count is; the indexes follow.
  bool operator==(const TClusterDirectory& other) const;

 private:
  using TKey = std::pair<std::uint64_t, std::uint64_t>;
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  static TKey KeyOf(TSessionRef ref) { return {ref.node, ref.connectionOrder}; }
  void Activate(TClusterSession& session, TClusterChanges& changes);
  // Takes the session out of every index; the caller erases it.
  void Unlink(const TClusterSession& session);
  // Activates the first session of userID if it waits.
  void Promote(const std::string& userID, TClusterChanges& changes);

  // By node, then connection order: a node's sessions lie together.
  std::map<TKey, TClusterSession> FSessions;
  // Each user ID's sessions in claim order: the first is the oldest, and
  // only the last can be other than displaced.
  std::unordered_map<std::string, std::vector<TKey>, THash, std::equal_to<>> FByUser;
  // The active sessions by activation order.
  std::map<std::uint64_t, TKey> FActive;
  std::map<std::uint64_t, TClusterNode> FNodes;
  std::uint64_t FClaims = 0;
  std::uint64_t FActivations = 0;
};
