#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/LocalRouter.h"

// The router of this process, except that while it holds, it answers
// claims and user lists only when the test says so, one by one in the
// order they came, as a router shared between nodes answers after a round
// trip. Answering runs the call on the local router then, displacement
// included. Holding relays too, it keeps them the same way, and a poll of
// a sender with relays held waits behind them.
class TLateRouter final : public TRouter {
 public:
  TLateRouter(TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters);

  void SetHolding(bool holding) { holding_ = holding; }
  void SetHoldingRelays(bool holding) { holdingRelays_ = holding; }
  std::size_t Held() const { return held_.size(); }
  // Answers the oldest call held; false when none is.
  bool AnswerNext();
  // Every claim answered so far, in order.
  const std::vector<TClaimResult>& ClaimResults() const { return results_; }

  void SendTo(TEasySocketInfo* Info, std::string_view Text) override { local_.SendTo(Info, Text); }
  void SendToAll(std::string_view Text) override { local_.SendToAll(Text); }
  void SendToOther(TEasySocketInfo* Except, std::string_view Text) override { local_.SendToOther(Except, Text); }
  void SendToUser(std::string_view UserID, std::string_view Text) override { local_.SendToUser(UserID, Text); }
  void Relay(TEasySocketInfo& Sender, TRoute Route, std::string_view UserID, std::string_view Text) override;
  TEasySocketInfo* FindUser(std::string_view UserID) const override { return local_.FindUser(UserID); }
  std::uint32_t HoldFor(const TEasySocketInfo& Sender, TRoute Route, std::string_view UserID,
                        std::size_t Bytes) override {
    return local_.HoldFor(Sender, Route, UserID, Bytes);
  }
  void Join(TEasySocketInfo& Info) override { local_.Join(Info); }
  // A record that leaves has its calls forgotten: they never answer.
  void Leave(TEasySocketInfo& Info) override;
  void Renamed(TEasySocketInfo& Info, std::string_view OldID) override { local_.Renamed(Info, OldID); }
  void QueueChanged(TEasySocketInfo& Info) override { local_.QueueChanged(Info); }
  void Departed(TEasySocketInfo& Info) override { local_.Departed(Info); }
  void Claim(TEasySocketInfo& Record, std::string_view UserID,
             std::function<void(const TClaimResult&)> Done) override;
  void ListUsers(TEasySocketInfo& Asker, std::function<void(std::vector<TUserEntry>)> Done) override;
  void SetDisplacedNotice(std::function<void(TEasySocketInfo&)> Notice) override {
    local_.SetDisplacedNotice(std::move(Notice));
  }
  void SetDepartureText(std::function<std::string(const TUserEntry&)> Text) override {
    local_.SetDepartureText(std::move(Text));
  }
  bool AwaitOwnRelays(TEasySocketInfo& Record, std::function<void()> Done) override;
  std::size_t Listeners() const override { return local_.Listeners(); }
  const TBroadcastLog& Broadcasts() const override { return local_.Broadcasts(); }

 private:
  struct Call {
    TEasySocketInfo* record;
    std::function<void()> answer;
    bool relay = false;
  };
  void Ask(TEasySocketInfo& record, std::function<void()> answer);

  TLocalRouter local_;
  bool holding_ = false;
  bool holdingRelays_ = false;
  std::deque<Call> held_;
  std::vector<TClaimResult> results_;
};
