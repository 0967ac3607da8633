#include "net/EasySocketInfo.h"

#include <algorithm>
#include <utility>

#include "net/UserIndex.h"
#include "platform/CustomWinSocket.h"
#include "platform/Limits.h"
#include "platform/Tick.h"

namespace {

constexpr std::size_t kQueueStart = 1024;
constexpr std::string_view kTerminatorText{&TEasySocketInfo::kTerminator, 1};

// A queue starts at a size that holds a few packets and then doubles,
// instead of climbing through the small steps of a fresh string.
void MakeRoom(std::string& queue, std::size_t size) {
  if (size > queue.capacity()) queue.reserve(std::max({size, 2 * queue.capacity(), kQueueStart}));
}

}  // namespace

TEasySocketInfo::TEasySocketInfo(TCustomWinSocket* socket, TUserIndex* users, TBroadcastLog* broadcasts,
                                 std::uint64_t connectionOrder)
    : LastTime(Tick::Now()),
      Socket(socket),
      ConnectionOrder(connectionOrder),
      FUsers(users),
      FBroadcasts(broadcasts) {}

TEasySocketInfo::~TEasySocketInfo() {
  if (FLoggedIn && FUsers) FUsers->Remove(*this);
  if (Listening()) FBroadcasts->Leave();
}

void TEasySocketInfo::Touch() { LastTime = Tick::Now(); }

void TEasySocketInfo::CheckIdle() {
  const std::uint32_t now = Tick::Now();
  if (now < LastTime) return;
  if (now - LastTime >= kIdleMs) Socket->Close();
}

void TEasySocketInfo::AppendReceived(std::string_view data) {
  if (data.empty()) return;
  FRecvBuffer.erase(0, FRecvTaken);
  FRecvTaken = 0;
  FRecvBuffer.append(data);
}

bool TEasySocketInfo::ExtractPacket(std::string_view& packet) {
  packet = {};
  const std::string_view rest = RecvBuffer();
  const auto end = rest.find(kTerminator);
  if (end == std::string_view::npos) return false;
  packet = rest.substr(0, end);
  FRecvTaken += end + 1;
  return true;
}

void TEasySocketInfo::DiscardTaken() {
  if (FRecvTaken == FRecvBuffer.size())
    std::string().swap(FRecvBuffer);
  else
    FRecvBuffer.erase(0, FRecvTaken);
  FRecvTaken = 0;
}

void TEasySocketInfo::QueueText(std::string_view text) {
  TakeBroadcasts();
  // A client whose poll waits for the end of the batch has asked for its
  // queue already: it gets the queue now instead of a close at the cap.
  if (PollDue && SendBuffer.size() + text.size() + 1 > Limits::kMaxSendBuffer) Flush();
  const std::size_t size = SendBuffer.size() + text.size() + 1;
  // A client that never polls would make its queue grow without end.
  if (size > Limits::kMaxSendBuffer) {
    Socket->Close();
    return;
  }
  MakeRoom(SendBuffer, size);
  SendBuffer.append(text);
  SendBuffer.push_back(kTerminator);
  if (Listening()) FBroadcasts->NoteReach(QueueReach());
}

void TEasySocketInfo::TakeBroadcasts() {
  if (Listening()) TakeBroadcastsUpTo(FBroadcasts->End());
}

void TEasySocketInfo::SkipBroadcast(TBroadcastLog::Position start) {
  if (!Listening()) return;
  TakeBroadcastsUpTo(start);
  FBroadcastsFrom = FBroadcasts->End();
}

void TEasySocketInfo::TakeBroadcastsUpTo(TBroadcastLog::Position to) {
  const std::string_view taken = FBroadcasts->Between(FBroadcastsFrom, to);
  if (taken.empty()) return;
  MakeRoom(SendBuffer, SendBuffer.size() + taken.size());
  SendBuffer.append(taken);
  FBroadcastsFrom = to;
}

void TEasySocketInfo::SendQueue(std::string_view after) {
  const std::string_view broadcasts = PendingBroadcasts();
  if (SendBuffer.empty() && broadcasts.empty() && after.empty()) return;
  if (Listening()) FBroadcastsFrom = FBroadcasts->End();
  // The queue is moved out while it is sent: a failed send runs the close
  // path, which may queue more for this record.
  std::string queue = std::exchange(SendBuffer, std::string());
  Socket->SendPieces({queue, broadcasts, after});
  // A busy connection refills its queue at once, so its memory stays for the
  // next packets; the idle sweep takes it back.
  if (SendBuffer.empty()) {
    queue.clear();
    SendBuffer.swap(queue);
  }
}

void TEasySocketInfo::Flush() {
  // What a poll has asked for goes out first, and with it the queue.
  if (PollDue)
    AnswerPoll();
  else
    SendQueue({});
}

void TEasySocketInfo::AnswerPoll() {
  PollDue = false;
  SendQueue(kTerminatorText);
}

void TEasySocketInfo::ReleaseSpareMemory() {
  if (SendBuffer.empty()) std::string().swap(SendBuffer);
}

std::string TEasySocketInfo::QueuedText() const { return SendBuffer + std::string(PendingBroadcasts()); }

std::string TEasySocketInfo::UserText() const {
  return "UserID=" + FUserID + "\r\nUserName=" + UserName;
}

void TEasySocketInfo::SetUserID(std::string_view userID) {
  if (FLoggedIn && FUsers) FUsers->Remove(*this);
  FUserID = userID;
  if (FLoggedIn && FUsers) FUsers->Add(*this);
}

void TEasySocketInfo::SetLoggedIn(bool loggedIn) {
  if (loggedIn == FLoggedIn) return;
  // What was broadcast while logged in stays queued.
  TakeBroadcasts();
  if (FBroadcasts && !loggedIn) FBroadcasts->Leave();
  FLoggedIn = loggedIn;
  if (FBroadcasts && loggedIn) {
    FBroadcastsFrom = FBroadcasts->End();
    FBroadcasts->Join(QueueReach());
  }
  if (!FUsers) return;
  if (loggedIn)
    FUsers->Add(*this);
  else
    FUsers->Remove(*this);
}

void TEasySocketInfo::LeaveServer() {
  TakeBroadcasts();
  if (Listening()) FBroadcasts->Leave();
  FBroadcasts = nullptr;
  if (FLoggedIn && FUsers) FUsers->Remove(*this);
  FUsers = nullptr;
}
