#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

class TBroadcastLog;
class TEasySocketInfo;

// Where a relayed packet goes, as its SendTo value names it.
enum class TRoute { All, Other, User };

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
  // The logged-in record of the newest connection with this user ID.
  virtual TEasySocketInfo* FindUser(std::string_view UserID) const = 0;
  // Throws out an older login of a user: it leaves the logged-in users,
  // TellOlder sends it its notice, its connection closes, and its departure
  // is announced before Displace returns, so that the others hear of it
  // before they hear of the new login.
  virtual void Displace(TEasySocketInfo& Older, const std::function<void(TEasySocketInfo&)>& TellOlder) = 0;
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

  // The records of this process that are logged in.
  virtual std::size_t Listeners() const = 0;
  // The broadcasts the queues of this process run into.
  virtual const TBroadcastLog& Broadcasts() const = 0;
};
