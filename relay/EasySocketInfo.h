#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/IntrusiveList.h"
#include "relay/RouterSlot.h"
#include "relay/SenderFlow.h"
#include "relay/SendQueue.h"
#include "relay/ServerLimits.h"
#include "relay/StreamFramer.h"

class TCustomWinSocket;

// The kinds of the packet server's work lists a record may be on: polls to
// answer at the end of the turn, records to serve again, senders held for
// their recipients, pushes due, and the strangers (not logged in).
namespace worklist {
struct Poll;
struct Resume;
struct Held;
struct Push;
struct Stranger;
}  // namespace worklist

// What the server knows of one connection: when data last arrived, the
// packets queued for it, the bytes not yet cut into packets, and who is
// logged in on it. Its operations carry the packet framing: every packet in
// either direction is followed by one byte 0x07. It carries its links on
// the packet server's work lists.
class TEasySocketInfo : public TListLink<worklist::Poll>,
                        public TListLink<worklist::Resume>,
                        public TListLink<worklist::Held>,
                        public TListLink<worklist::Push>,
                        public TListLink<worklist::Stranger> {
 public:
  using PollList = TIntrusiveList<TEasySocketInfo, worklist::Poll>;
  using ResumeList = TIntrusiveList<TEasySocketInfo, worklist::Resume>;
  using HeldList = TIntrusiveList<TEasySocketInfo, worklist::Held>;
  using PushList = TIntrusiveList<TEasySocketInfo, worklist::Push>;
  // Oldest first, the records that have not logged in: a record is on it
  // until it logs in or leaves.
  using Strangers = TIntrusiveList<TEasySocketInfo, worklist::Stranger>;
  // A record of the packet server follows the server's limits;
  // ConnectionOrder grows with every connection the server accepts. A
  // record on a listener whose clients are pushed what is queued (they do
  // not poll) is given the list of records with a push due.
  explicit TEasySocketInfo(TCustomWinSocket* socket, const TServerLimits* limits = nullptr,
                           std::uint64_t connectionOrder = 0, PushList* pushList = nullptr,
                           Strangers* strangers = nullptr);
  ~TEasySocketInfo();
  TEasySocketInfo(const TEasySocketInfo&) = delete;
  TEasySocketInfo& operator=(const TEasySocketInfo&) = delete;

  void Touch();
  // Closes the connection once 30000 ms or more have passed since LastTime,
  // counted on the 32-bit tick in unsigned arithmetic, so that a wrap of
  // the counter in between changes nothing.
  void CheckIdle();

  void AppendReceived(std::string_view data) { FFramer.AppendReceived(data); }
  // Takes the next complete packet; false, with Packet empty, when none is
  // complete. Packet stays valid until the next AppendReceived or
  // DiscardTaken.
  bool ExtractPacket(std::string_view& packet) { return FFramer.ExtractPacket(packet); }
  void DiscardTaken() { FFramer.DiscardTaken(); }
  // Received bytes not yet taken as packets.
  std::string_view RecvBuffer() const { return FFramer.Buffered(); }
  TStreamFramer& Framer() { return FFramer; }

  // Appends text and one 0x07 to the queue; closes the connection instead
  // when the queue would pass its cap, and returns false.
  bool QueueText(std::string_view text);
  // Whether bytes more fit within the queue's cap. A client whose poll is
  // due has asked for its queue already: it gets it now, which makes room.
  // One that has no room is closed: a client that never polls would make
  // its queue grow without end. False too once the connection is closing.
  bool MakeRoom(std::size_t bytes);
  // Hands the whole queue to one send and empties it; with a poll due, the
  // poll is answered instead. The connection may be closing (a failed send)
  // when this returns.
  void Flush();
  // The answer to a poll: the whole queue and then one more 0x07, handed to
  // one send. Clears PollDue.
  void AnswerPoll();
  // Pushes the whole queue to a client that does not poll, as a poll
  // answer would carry it but without the poll's 0x07.
  void Push();
  // The socket of a pushed client has taken output that waited for it:
  // the client reads, as a poll would show.
  void PushTaken();
  bool Pushed() const { return FPushList != nullptr; }
  // Whether the record is on the push list (or being pushed from it).
  bool PushDue() const { return PushLink().Linked(); }
  // Gives back the memory of an empty queue and of received bytes taken.
  void ReleaseSpareMemory();
  // What a poll answer would carry now, and its size counted for the cap.
  std::string QueuedText() const { return SendBuffer.Text(); }
  std::size_t QueuedSize() const { return SendBuffer.Size(); }
  std::string UserText() const;

  // Who is logged in here. The record only keeps them: whoever changes them
  // tells the router (the packet server's setters do).
  const std::string& UserID() const { return FUserID; }
  void SetUserID(std::string_view userID) { FUserID = userID; }
  bool LoggedIn() const { return FLoggedIn; }
  // A login takes the record off the list of strangers.
  void SetLoggedIn(bool loggedIn);
  // Drops the queue and leaves the list of strangers for good: the
  // connection is closing.
  void LeaveServer();
  const TServerLimits& Limits() const;

  std::uint32_t LastTime;
  // The tick of the last poll answered: a listener that polls holds back
  // the senders that would flood it.
  std::uint32_t LastPoll;
  // Whether the client has shown since its login that it reads: a poll
  // answered, or pushed output that waited for its socket and was taken.
  // Until then it holds nobody back.
  bool ShownReading = false;
  // Set while the answer to a poll from this connection waits for the end
  // of the turn.
  bool PollDue = false;
 private:
  // Beside the flags above, where the record has room for it.
  bool FLoggedIn = false;

 public:
  // How the packet server serves this connection's input in slices.
  struct TInputState {
    // Served in a slice right now: a nested loop must not serve it again.
    bool inSlice = false;
    // Waiting for the chat service's verdict on a packet it handled (a
    // login being checked): what came after it waits too.
    bool awaiting = false;
    // The transport has failed or the peer has closed: the packets already
    // received are handled, then the connection closes.
    bool ended = false;
    // Not served while the client leaves its output unread: it waits for
    // the output to drain.
    bool outputHeld = false;
  };
  TInputState Input;
  // Its place among the packet server's records, and among the pushed ones.
  std::uint32_t RecordIndex = 0;
  std::uint32_t PushedIndex = 0;
  TCustomWinSocket* const Socket;
  const std::uint64_t ConnectionOrder;
  // The packets queued for this record.
  TSendQueue SendBuffer;
  // Nothing ever gives a user a name: one empty name serves every record.
  static inline const std::string UserName;
  // The pacing of this connection's input.
  TSenderFlow Pacing;
  // The router's own state for this record.
  TRouterSlot RouterSlot;
  // Its links on the packet server's work lists. A record leaves them all
  // as it closes or goes.
  TListLink<worklist::Poll>& PollLink() { return *this; }
  TListLink<worklist::Resume>& ResumeLink() { return *this; }
  TListLink<worklist::Held>& HeldLink() { return *this; }
  const TListLink<worklist::Push>& PushLink() const { return *this; }
  void LeaveWorkLists();

  static constexpr std::uint32_t kIdleMs = 30000;

 private:
  void SendQueue(std::string_view after);
  void LeaveStrangers();

  // Every listener's transport hands on the 0x07 stream (a WebSocket one
  // turns messages into it), so one framing serves every record.
  TStreamFramer FFramer;
  std::string FUserID;
  const TServerLimits* FLimits;
  PushList* FPushList;
};
