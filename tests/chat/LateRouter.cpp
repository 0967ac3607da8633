#include "tests/chat/LateRouter.h"

#include <utility>

TLateRouter::TLateRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters)
    : local_(server, limits, counters) {}

bool TLateRouter::AnswerNext() {
  if (held_.empty()) return false;
  Call call = std::move(held_.front());
  held_.pop_front();
  call.answer();
  return true;
}

void TLateRouter::Leave(TEasySocketInfo& Info) {
  std::erase_if(held_, [&](const Call& call) { return call.record == &Info; });
  local_.Leave(Info);
}

void TLateRouter::Ask(TEasySocketInfo& record, std::function<void()> answer) {
  if (holding_)
    held_.push_back({&record, std::move(answer)});
  else
    answer();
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
