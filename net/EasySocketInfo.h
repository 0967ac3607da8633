#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/BroadcastLog.h"

class TCustomWinSocket;
class TUserIndex;

// What the server knows of one connection: when data last arrived, the
// packets queued for it, the bytes not yet cut into packets, and who is
// logged in on it. Its operations carry the packet framing: every packet in
// either direction is followed by one byte 0x07.
class TEasySocketInfo {
 public:
  // A record of the packet server is listed in its user index and listens
  // to its broadcast log while logged in; ConnectionOrder grows with every
  // connection the server accepts.
  explicit TEasySocketInfo(TCustomWinSocket* socket, TUserIndex* users = nullptr,
                           TBroadcastLog* broadcasts = nullptr, std::uint64_t connectionOrder = 0);
  ~TEasySocketInfo();
  TEasySocketInfo(const TEasySocketInfo&) = delete;
  TEasySocketInfo& operator=(const TEasySocketInfo&) = delete;

  void Touch();
  // Closes the connection after 30000 ms or more of silence; leaves it alone
  // while the tick lies below LastTime (the counter wrapped since).
  void CheckIdle();
  void AppendReceived(std::string_view data);
  // Takes the bytes before the first 0x07 and the 0x07 itself from the front
  // of RecvBuffer; false, with Packet empty, when no 0x07 is there. Packet
  // views the buffer and stays valid until the next AppendReceived or
  // DiscardTaken.
  bool ExtractPacket(std::string_view& packet);
  // Frees what ExtractPacket took, and the buffer's memory once it is empty.
  void DiscardTaken();
  // Received bytes not yet taken as packets.
  std::string_view RecvBuffer() const {
    return std::string_view(FRecvBuffer).substr(FRecvTaken);
  }
  // Appends text and one 0x07 to the queue; closes the connection instead
  // when the queue would pass its cap.
  void QueueText(std::string_view text);
  // Hands the whole queue to one send and empties it, keeping its memory for
  // what is queued next; with a poll due, the poll is answered instead. The
  // record may be detached (a failed send closes the connection) when this
  // returns.
  void Flush();
  // The answer to a poll: the whole queue and then one more 0x07, handed to
  // one send, as Flush does with the queue alone. Clears PollDue.
  void AnswerPoll();
  // Gives back the memory of an empty queue.
  void ReleaseSpareMemory();
  // The whole queue: SendBuffer and then the broadcasts not yet taken.
  std::string QueuedText() const;
  std::size_t QueuedSize() const { return SendBuffer.size() + PendingBroadcasts().size(); }

  // Broadcasts: a logged-in record of the packet server listens to the
  // server's broadcast log, whose packets count as queued after SendBuffer.
  bool Listening() const { return FLoggedIn && FBroadcasts; }
  TBroadcastLog::Position BroadcastsFrom() const { return FBroadcastsFrom; }
  std::int64_t QueueReach() const { return TBroadcastLog::Reach(SendBuffer.size(), FBroadcastsFrom); }
  // Moves the broadcasts not yet taken into SendBuffer; the queue is the same.
  void TakeBroadcasts();
  // The last broadcast, which starts at `start`, is this record's own and
  // not for it: what came before stays queued, the packet is passed over.
  void SkipBroadcast(TBroadcastLog::Position start);
  std::string UserText() const;

  // Who is logged in here. Both change through these setters, so that the
  // server's user index follows every change.
  const std::string& UserID() const { return FUserID; }
  void SetUserID(std::string_view userID);
  bool LoggedIn() const { return FLoggedIn; }
  void SetLoggedIn(bool loggedIn);
  // Takes the record out of its user index and broadcast log for good, its
  // queue kept whole: its connection is gone.
  void LeaveServer();

  std::uint32_t LastTime;
  // Set by the packet server while the answer to a poll from this
  // connection waits for the end of the readiness batch.
  bool PollDue = false;
  TCustomWinSocket* const Socket;
  const std::uint64_t ConnectionOrder;
  // The packets queued for this record; broadcasts follow from the log.
  std::string SendBuffer;
  std::string UserName;

  static constexpr char kTerminator = '\x07';
  static constexpr std::uint32_t kIdleMs = 30000;

 private:
  std::string_view PendingBroadcasts() const {
    return Listening() ? FBroadcasts->From(FBroadcastsFrom) : std::string_view();
  }
  // Hands SendBuffer, the pending broadcasts and `after` to one send.
  void SendQueue(std::string_view after);
  // Moves the pending broadcasts before `to` into SendBuffer; listening only.
  void TakeBroadcastsUpTo(TBroadcastLog::Position to);

  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  std::string FRecvBuffer;
  std::size_t FRecvTaken = 0;
  std::string FUserID;
  bool FLoggedIn = false;
  TUserIndex* FUsers;
  TBroadcastLog* FBroadcasts;
  // Where this record's share of the broadcast log begins while it listens.
  TBroadcastLog::Position FBroadcastsFrom = 0;
};
