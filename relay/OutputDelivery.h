#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "relay/BroadcastLog.h"
#include "relay/EasySocketInfo.h"

class TRouter;

// How a listener's clients get what is queued for them: they poll for it,
// or it is pushed to them at the end of every turn.
enum class TDeliveryMode { Polled, Pushed };

// Sends the records' queues: the polls of a turn answered at its end, so
// that an answer carries what the turn queued, as the write of a
// coalescing server does; and, to clients that do not poll, pushes of what
// the turn queued for them. The router is told of every send.
class TOutputDelivery {
 public:
  // Asks that a record be served again in the next turn.
  using ResumeEvent = std::function<void(TEasySocketInfo&)>;

  TOutputDelivery(TRouter& router, ResumeEvent resume);
  TOutputDelivery(const TOutputDelivery&) = delete;
  TOutputDelivery& operator=(const TOutputDelivery&) = delete;

  // By listener number; a listener never set is polled.
  void SetMode(int listener, TDeliveryMode mode);
  bool Pushes(int listener) const;
  // Nothing due any more.
  void Clear();
  // Every listener polled again.
  void ForgetModes() { FModes.resize(1); }

  // The list a record of a pushed listener joins as it queues.
  TEasySocketInfo::PushList& PushList() { return FPushDue; }
  // A record of a pushed listener comes and goes.
  void AddPushed(TEasySocketInfo& info);
  void RemovePushed(TEasySocketInfo& info);

  // A poll to answer at the end of the turn (PollDue is set).
  void PollDue(TEasySocketInfo& info);
  // Send the record's queue (TEasySocketInfo::Flush and AnswerPoll).
  void Flush(TEasySocketInfo& info);
  void AnswerPoll(TEasySocketInfo& info);
  // The socket of a record has taken all the output that waited for it.
  void Drained(TEasySocketInfo& info);

  // The end of a turn: the polls first, then the pushes. AnswerDuePolls
  // says whether it answered any.
  bool AnswerDuePolls();
  void PushQueued();

 private:
  TRouter& FRouter;
  ResumeEvent FResume;
  std::vector<TDeliveryMode> FModes{TDeliveryMode::Polled};
  TEasySocketInfo::PollList FPollsDue;
  TEasySocketInfo::PushList FPushDue;
  // The records of pushed listeners, in no order; each knows its place.
  std::vector<TEasySocketInfo*> FPushedRecords;
  // The broadcast log's end when pushed records were last walked.
  TBroadcastLog::Position FPushedUpTo = 0;
};
