#include "relay/EasySocketInfo.h"

#include <utility>
#include <vector>

#include "base/Tick.h"
#include "io/CustomWinSocket.h"
#include "relay/StreamFramer.h"

namespace {

constexpr std::string_view kTerminatorText{&TStreamFramer::kTerminator, 1};

const TServerLimits kDefaultLimits;

}  // namespace

TEasySocketInfo::TEasySocketInfo(TCustomWinSocket* socket, const TServerLimits* limits, std::uint64_t connectionOrder,
                                 PushList* pushList, Strangers* strangers)
    : LastTime(Tick::Now()),
      LastPoll(LastTime),
      Socket(socket),
      ConnectionOrder(connectionOrder),
      FLimits(limits),
      FPushList(pushList) {
  if (strangers) strangers->PushBack(*this);
}

void TEasySocketInfo::LeaveStrangers() { TListLink<worklist::Stranger>::Unlink(); }

TEasySocketInfo::~TEasySocketInfo() { LeaveServer(); }

const TServerLimits& TEasySocketInfo::Limits() const { return FLimits ? *FLimits : kDefaultLimits; }

void TEasySocketInfo::Touch() { LastTime = Tick::Now(); }

void TEasySocketInfo::CheckIdle() {
  const std::uint32_t silent = Tick::Now() - LastTime;
  if (silent >= kIdleMs) Socket->Close(TCloseCause::Idle);
}

bool TEasySocketInfo::MakeRoom(std::size_t bytes) {
  const std::size_t cap = Limits().maxSendBuffer;
  if (SendBuffer.Size() + bytes > cap) {
    if (PollDue)
      AnswerPoll();
    else if (Pushed())
      Push();
  }
  if (Socket && Socket->Closing()) return false;
  if (SendBuffer.Size() + bytes <= cap) return true;
  if (Socket) Socket->Close(TCloseCause::QueueCap);
  return false;
}

bool TEasySocketInfo::QueueText(std::string_view text) {
  if (!MakeRoom(text.size() + 1)) return false;
  SendBuffer.Append(text);
  if (FPushList && !PushDue()) FPushList->PushBack(*this);
  return true;
}

void TEasySocketInfo::SendQueue(std::string_view after) {
  // Answers go out one at a time, so one list of pieces serves them all and
  // an answer costs no allocation; a send made inside another (a failure's
  // handling) takes a list of its own.
  static std::vector<TSendPiece> shared;
  static bool sharedInUse = false;
  std::vector<TSendPiece> own;
  const bool useShared = !sharedInUse;
  std::vector<TSendPiece>& pieces = useShared ? shared : own;
  struct Done {
    std::vector<TSendPiece>& pieces;
    bool& inUse;
    bool owned;
    ~Done() {
      pieces.clear();
      if (owned) inUse = false;
    }
  } done{pieces, sharedInUse, useShared};
  sharedInUse = true;
  SendBuffer.Take(pieces);
  if (!after.empty()) pieces.push_back({after, nullptr});
  if (!pieces.empty() && Socket) Socket->SendPieces(pieces);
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
  LastPoll = Tick::Now();
  ShownReading = true;
  SendQueue(kTerminatorText);
}

void TEasySocketInfo::Push() {
  // Not a poll: the kernel takes megabytes from a client that reads none
  // of them. Only output that waited and then went shows that it reads.
  SendQueue({});
}

void TEasySocketInfo::PushTaken() {
  LastPoll = Tick::Now();
  ShownReading = true;
}

void TEasySocketInfo::ReleaseSpareMemory() {
  SendBuffer.ReleaseSpareMemory();
  FFramer.ReleaseSpareMemory();
}

std::string TEasySocketInfo::UserText() const { return "UserID=" + FUserID + "\r\nUserName=" + UserName; }

void TEasySocketInfo::SetLoggedIn(bool loggedIn) {
  FLoggedIn = loggedIn;
  if (loggedIn) LeaveStrangers();
}

void TEasySocketInfo::LeaveWorkLists() {
  TListLink<worklist::Poll>::Unlink();
  TListLink<worklist::Resume>::Unlink();
  TListLink<worklist::Held>::Unlink();
  TListLink<worklist::Push>::Unlink();
}

void TEasySocketInfo::LeaveServer() {
  LeaveStrangers();
  SendBuffer.Clear();
}
