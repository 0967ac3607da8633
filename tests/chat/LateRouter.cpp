/*
 * Wraps a local router and turns held calls into closures on one deque, shared by claims, user
 * lists, relays and waiting polls. Ask and Relay each check their own flag and either run at once
 * or append; AnswerNext runs the front closure. Clearing a flag releases nothing already queued.
 */
#include "tests/chat/LateRouter.h"

#include <algorithm>
#include <utility>

TLateRouter::TLateRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters)
    : local_(server, limits, counters) {}

bool TLateRouter::AnswerNext() {
  if (held_.empty()) return false;
  // Taken off the deque before it runs, since the answer may itself add or erase held calls.
  Call call = std::move(held_.front());
  held_.pop_front();
  call.answer();
  return true;
}

void TLateRouter::Leave(TEasySocketInfo& Info) {
  // Held closures refer to the record by reference, so they must go before it does.
  std::erase_if(held_, [&](const Call& call) { return call.record == &Info; });
  local_.Leave(Info);
}

void TLateRouter::Ask(TEasySocketInfo& record, std::function<void()> answer) {
  if (holding_)
    held_.push_back({&record, std::move(answer)});
  else
    answer();
}

void TLateRouter::Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) {
  if (!holdingRelays_) {
    local_.Relay(Sender, Route, UserID, Text);
    return;
  }
  // The views are copied into strings because the closure can outlive the caller's text.
  held_.push_back({&Sender,
                   [this, &Sender, Route, id = std::string(UserID), text = std::string(Text)] {
                     local_.Relay(Sender, Route, id, text);
                   },
                   true});
}

bool TLateRouter::AwaitOwnRelays(TEasySocketInfo& Record, std::function<void()> Done) {
  const bool waits =
      std::any_of(held_.begin(), held_.end(), [&](const Call& call) { return call.relay && call.record == &Record; });
  // Queued without the relay mark, so a waiting poll never makes another wait. When false is
  // returned, Done has not been run.
  if (waits) held_.push_back({&Record, std::move(Done)});
  return waits;
}

void TLateRouter::Claim(TEasySocketInfo& Record, std::string_view UserID,
                        std::function<void(const TClaimResult&)> Done) {
  Ask(Record, [this, &Record, id = std::string(UserID), done = std::move(Done)] {
    local_.Claim(Record, id, [this, &done](const TClaimResult& result) {
      results_.push_back(result);
      done(result);
    });
  });
}

void TLateRouter::ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) {
  Ask(Asker, [this, &Asker, done = std::move(Done)] { local_.ListUsers(Asker, done); });
}
