#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/SessionRef.h"

class TBroadcastLog;
class TEasySocketInfo;

// Where a relayed packet goes, as its SendTo value names it.
enum class TRoute { All, Other, User };

// The answer to a claim of a user ID: the older session of it that was
// displaced, if there was one.
struct TClaimResult {
  std::optional<TSessionRef> displaced;
};

// One logged-in user as the user list shows it.
struct TUserEntry {
  TSessionRef session;
  std::string userID;
  std::string userName;
};

// Routing: who receives what. Every relayed packet and every notice goes
// through here. The local implementation serves the users of this process;
// one that shares broadcasts, direct messages, the user list and
// displacement between several nodes takes its place behind the same calls.
class TRouter {
 public:
  virtual ~TRouter() = default;

  // Each appends Text and one 0x07 to the queues of the logged-in records it
  // names. Nothing is sent until a recipient polls.
  virtual void SendTo(TEasySocketInfo* Info, std::string_view Text) = 0;
  virtual void SendToAll(std::string_view Text) = 0;
  virtual void SendToOther(TEasySocketInfo* Except, std::string_view Text) = 0;
  virtual void SendToUser(std::string_view UserID, std::string_view Text) = 0;
  // A client's packet relayed to the recipients its SendTo names, on behalf
  // of Sender; UserID with TRoute::User only.
  virtual void Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) = 0;
  // The logged-in record of this process on the newest connection with
  // this user ID.
  virtual TEasySocketInfo* FindUser(std::string_view UserID) const = 0;
  // Backpressure: how long a relay of bytes from Sender must wait for its
  // recipients to poll before it may go, in milliseconds; 0 when it may go
  // now. The wait ends early when any recipient polls.
  virtual std::uint32_t HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                                std::size_t Bytes) = 0;

  // Membership. The records know no router: the packet server tells it
  // when a record logs in or out, changes its user ID while logged in, and
  // when a logged-in record's queue changed or it showed that it reads.
  // Leave is for a record that leaves or closes, logged in or not; once
  // more changes nothing.
  virtual void Join(TEasySocketInfo& Info) = 0;
  virtual void Leave(TEasySocketInfo& Info) = 0;
  virtual void Renamed(TEasySocketInfo& Info, std::string_view OldID) = 0;
  virtual void QueueChanged(TEasySocketInfo& Info) = 0;
  // The record's departure has been announced (after Leave): what its
  // departure sent goes before anything that follows from its leaving.
  virtual void Departed(TEasySocketInfo& Info) = 0;

  // Presence. Each call is answered by its continuation, which runs either
  // before the call returns (a single node answers at once) or later, from
  // the loop; the caller holds the record's later packets until then. The
  // continuation of a record that leaves (Leave) first never runs.
  //
  // Takes UserID for Record, which has not logged in: an older session with
  // that ID is displaced first, wherever it is. A displaced record of this
  // process leaves the logged-in users, hears why from the displaced
  // notice, and closes, and its departure is announced, all before Done
  // runs, so that the others hear of it before they hear of the new login.
  // Done's caller then gives Record the ID and logs it in.
  virtual void Claim(TEasySocketInfo& Record, std::string_view UserID,
                     std::function<void(const TClaimResult&)> Done) = 0;
  // The logged-in users, for Asker: those of this process in the order of
  // the connection list.
  virtual void ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) = 0;
  // How a record of this process is told that a newer login took its user
  // ID, before its connection closes; set by the packet server.
  virtual void SetDisplacedNotice(std::function<void(TEasySocketInfo&)> Notice) = 0;
  // The text that announces the departure of a user whose own node cannot
  // (a node that is gone); the router queues it to the users of this
  // process. A router of this process alone never needs it.
  virtual void SetDepartureText(std::function<std::string(const TUserEntry&)> Text) = 0;
  // Whether what Record sent before is in place yet, where a router
  // relays through a shared order: a poll, or a question about that state,
  // must wait for it. False when nothing waits; otherwise Done runs once
  // it is in place (and never, if the record leaves first).
  virtual bool AwaitOwnRelays(TEasySocketInfo& Record, std::function<void()> Done) = 0;

  // The records of this process that are logged in.
  virtual std::size_t Listeners() const = 0;
  // The broadcasts the queues of this process run into.
  virtual const TBroadcastLog& Broadcasts() const = 0;
};
