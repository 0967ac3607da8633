#include "relay/SenderPacing.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "io/CustomWinSocket.h"

TSenderPacing::TSenderPacing(EventLoop& loop, const TServerLimits& limits, TRelayCounters& counters, TRouter& router,
                             ResumeEvent resume)
    : FLimits(limits),
      FCounters(counters),
      FRouter(router),
      FResume(std::move(resume)),
      FPauseTimer(loop, [this] { WakePaused(); }) {}

void TSenderPacing::Start(TEasySocketInfo& info) {
  info.Pacing.allowance = static_cast<std::int64_t>(FLimits.senderBurstBytes);
  info.Pacing.refilledAt = Now();
}

bool TSenderPacing::HeldRelayMayGo(TEasySocketInfo& info) {
  TSenderFlow& flow = info.Pacing;
  if (!flow.heldRelay) return true;
  const THeldRelay& relay = *flow.heldRelay;
  if (const std::uint32_t wait = FRouter.HoldFor(info, relay.route, relay.userID, relay.bytes)) {
    Pause(info, Now() + wait, true);
    return false;
  }
  flow.heldRelay.reset();
  return true;
}

bool TSenderPacing::HoldRelay(TEasySocketInfo& info, TRoute route, std::string_view userID, std::size_t bytes) {
  const std::uint32_t wait = FRouter.HoldFor(info, route, userID, bytes);
  if (!wait) return false;
  info.Pacing.heldRelay = std::make_unique<THeldRelay>(THeldRelay{route, std::string(userID), bytes});
  Pause(info, Now() + wait, true);
  return true;
}

TSenderPacing::TVerdict TSenderPacing::MayGo(TEasySocketInfo& info, std::uint64_t now) {
  TSenderFlow& flow = info.Pacing;
  flow.Refill(now, FLimits.senderBytesPerSecond, FLimits.senderBurstBytes);
  // A sender whose allowance has refilled in full has had a break.
  if (flow.allowance >= static_cast<std::int64_t>(FLimits.senderBurstBytes)) flow.throttled = false;
  if (flow.allowance >= 0) return TVerdict::Go;
  if (!flow.throttled) {
    flow.throttled = true;
    flow.throttledSince = now;
  }
  // It has kept flooding for as long as it is let: a flooder.
  if (now - flow.throttledSince >= FLimits.maxThrottledMs) return TVerdict::Flooding;
  Pause(info, flow.PaidOffAt(FLimits.senderBytesPerSecond), false);
  return TVerdict::Paused;
}

void TSenderPacing::Pause(TEasySocketInfo& info, std::uint64_t until, bool held) {
  Unpause(info);
  info.Pacing.paused = true;
  info.Pacing.pausedUntil = FPaused.emplace(until, &info);
  ++(held ? FCounters.heldPauses : FCounters.throttledPauses);
  if (held) FHeld.PushBack(info);
  info.Socket->SetReading(false);
  ArmPauseTimer();
}

void TSenderPacing::Unpause(TEasySocketInfo& info) {
  if (!info.Pacing.paused) return;
  FPaused.erase(info.Pacing.pausedUntil);
  info.HeldLink().Unlink();
  info.Pacing.paused = false;
}

void TSenderPacing::ResumeHeld() {
  if (FHeld.Empty()) return;
  TEasySocketInfo::HeldList held;
  held.TakeAll(FHeld);
  while (TEasySocketInfo* info = held.PopFront()) FResume(*info);
}

void TSenderPacing::Clear() {
  FHeld.Clear();
  FPaused.clear();
  FPauseTimer.Stop();
}

void TSenderPacing::WakePaused() {
  // The timer may fire a little before the tick reaches the time it was
  // set for; what is not due yet sets it again.
  const std::uint64_t now = Now();
  while (!FPaused.empty() && FPaused.begin()->first <= now) FResume(*FPaused.begin()->second);
  ArmPauseTimer();
}

void TSenderPacing::ArmPauseTimer() {
  if (FPaused.empty()) {
    if (FPauseTimer.Running()) FPauseTimer.Stop();
    return;
  }
  const std::uint64_t due = FPaused.begin()->first;
  // Many connections pause and resume in one turn under a flood; the timer
  // is set again only when the first of them is due at another time.
  if (FPauseTimer.Running() && FPauseDue == due) return;
  const std::uint64_t now = Now();
  FPauseDue = due;
  // The timer counts 32-bit milliseconds: a longer wait wakes once at
  // their most, and the timer is set again for the rest.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t wait = std::min(due > now ? due - now : 1, kLongest);
  FPauseTimer.Start(static_cast<std::uint32_t>(wait), false);
}
