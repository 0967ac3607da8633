#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "base/TickClock.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"
#include "relay/EasySocketInfo.h"
#include "relay/RelayCounters.h"
#include "relay/Router.h"
#include "relay/ServerLimits.h"

// Paces the senders: each has an allowance of bytes that refills at a
// rate up to a burst, and one in debt to it is not served until it has
// paid; a relay whose recipients' queues are full is held until they poll.
// A paused sender is taken off reading and resumed (through the packet
// server) when its time comes, or when a queue that held it back has room.
class TSenderPacing {
 public:
  // Asks that a sender be served again in the next turn.
  using ResumeEvent = std::function<void(TEasySocketInfo&)>;

  TSenderPacing(EventLoop& loop, const TServerLimits& limits, TRelayCounters& counters, TRouter& router,
                ResumeEvent resume);
  TSenderPacing(const TSenderPacing&) = delete;
  TSenderPacing& operator=(const TSenderPacing&) = delete;

  // Pacing time: it never wraps.
  std::uint64_t Now() { return FClock.Now(); }

  // A new sender starts with its allowance full.
  void Start(TEasySocketInfo& info);
  // What the sender's input or commands cost.
  static void Charge(TEasySocketInfo& info, std::size_t bytes) {
    info.Pacing.allowance -= static_cast<std::int64_t>(bytes);
  }

  // Whether a relay held before may go now; asked again as it was parsed.
  // When it may not, the sender is paused again.
  bool HeldRelayMayGo(TEasySocketInfo& info);
  // Whether a relay must wait for its recipients: if so, it is kept as it
  // was parsed, and the sender is paused until they poll.
  bool HoldRelay(TEasySocketInfo& info, TRoute route, std::string_view userID, std::size_t bytes);

  enum class TVerdict { Go, Paused, Flooding };
  // Whether the next packet of a sender being served at now may go. In
  // debt, it is paused until it has paid off (it is not read even with no
  // packet waiting: its debt may be for input that makes none); in debt
  // for too long without a break, it is a flooder, to be closed.
  TVerdict MayGo(TEasySocketInfo& info, std::uint64_t now);

  // The sender waits for nothing any more: resumed, or closing.
  void Unpause(TEasySocketInfo& info);
  // A queue that held senders back may have room now: they ask again.
  void ResumeHeld();
  // Nobody waits any more.
  void Clear();

 private:
  // Takes the sender's input off until it is resumed: throttled until a
  // time, or held for its recipients' polls (with a time after which it
  // asks again all the same).
  void Pause(TEasySocketInfo& info, std::uint64_t until, bool held);
  void WakePaused();
  void ArmPauseTimer();

  const TServerLimits& FLimits;
  TRelayCounters& FCounters;
  TRouter& FRouter;
  ResumeEvent FResume;
  TTickClock FClock;
  std::multimap<std::uint64_t, TEasySocketInfo*> FPaused;
  // The senders held for their recipients, in the order they were held.
  TEasySocketInfo::HeldList FHeld;
  LoopTimer FPauseTimer;
  std::uint64_t FPauseDue = 0;
};
