#include "relay/OutputDelivery.h"

#include <exception>
#include <utility>

#include "io/CustomWinSocket.h"
#include "relay/FailureClose.h"
#include "relay/Router.h"

TOutputDelivery::TOutputDelivery(TRouter& router, ResumeEvent resume) : FRouter(router), FResume(std::move(resume)) {}

void TOutputDelivery::SetMode(int listener, TDeliveryMode mode) {
  FModes.resize(static_cast<std::size_t>(listener) + 1, TDeliveryMode::Polled);
  FModes[static_cast<std::size_t>(listener)] = mode;
}

bool TOutputDelivery::Pushes(int listener) const {
  return FModes.at(static_cast<std::size_t>(listener)) == TDeliveryMode::Pushed;
}

void TOutputDelivery::Clear() {
  FPollsDue.Clear();
  FPushDue.Clear();
}

void TOutputDelivery::AddPushed(TEasySocketInfo& info) {
  info.PushedIndex = FPushedRecords.size();
  FPushedRecords.push_back(&info);
}

void TOutputDelivery::RemovePushed(TEasySocketInfo& info) {
  // The last record takes the freed place.
  const std::size_t pushed = info.PushedIndex;
  FPushedRecords[pushed] = FPushedRecords.back();
  FPushedRecords[pushed]->PushedIndex = pushed;
  FPushedRecords.pop_back();
}

void TOutputDelivery::PollDue(TEasySocketInfo& info) {
  // One whose poll was answered early in the turn is on the list still.
  if (!info.PollLink().Linked()) FPollsDue.PushBack(info);
}

void TOutputDelivery::Flush(TEasySocketInfo& info) {
  info.Flush();
  FRouter.QueueChanged(info);
}

void TOutputDelivery::AnswerPoll(TEasySocketInfo& info) {
  info.AnswerPoll();
  FRouter.QueueChanged(info);
}

void TOutputDelivery::Drained(TEasySocketInfo& info) {
  if (!info.Pushed()) return;
  info.PushTaken();
  FRouter.QueueChanged(info);
  // What waited for the socket to take the last push goes at the turn's end.
  if (info.PushDue() || info.QueuedSize() == 0) return;
  FPushDue.PushBack(info);
}

bool TOutputDelivery::AnswerDuePolls() {
  TEasySocketInfo::PollList answering;
  answering.TakeAll(FPollsDue);
  bool answered = false;
  while (TEasySocketInfo* info = answering.PopFront()) {
    // A poll may have been answered already in the turn, to keep its queue
    // from a cap; what follows it is served all the same.
    if (info->PollDue) {
      answered = true;
      try {
        AnswerPoll(*info);
      } catch (...) {
        CloseAfterFailure(*info->Socket, std::current_exception());
      }
    }
    // Packets that came behind the poll are served next, without waiting
    // for more bytes; so is the rest of a connection whose peer has gone.
    // A connection left unread while they waited is read again that way.
    TCustomWinSocket& socket = *info->Socket;
    if (!socket.Closing() && (!socket.Reading() || socket.Broken() || info->Framer().HasPacket())) FResume(*info);
  }
  return answered;
}

void TOutputDelivery::PushQueued() {
  const TBroadcastLog::Position end = FRouter.Broadcasts().End();
  if (end != FPushedUpTo) {
    for (TEasySocketInfo* info : FPushedRecords) {
      if (!info->PushDue() && info->QueuedSize() > 0 && !info->Socket->Closing()) FPushDue.PushBack(*info);
    }
  }
  FPushedUpTo = end;
  TEasySocketInfo::PushList pushing;
  pushing.TakeAll(FPushDue);
  while (TEasySocketInfo* info = pushing.PopFront()) {
    // A socket still writing the last push is pushed again once it has
    // taken it (Drained); meanwhile its queue waits, within its cap,
    // without copies.
    if (info->Socket->Closing() || info->Socket->PendingOutput() > 0) continue;
    try {
      info->Push();
      FRouter.QueueChanged(*info);
    } catch (...) {
      CloseAfterFailure(*info->Socket, std::current_exception());
    }
  }
}
