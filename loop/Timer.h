#pragma once

#include <cstdint>
#include <functional>

#include "loop/LoopTimer.h"

// The periodic timer component: OnTimer runs every Interval milliseconds on
// the loop's thread while Enabled. At most one tick is ever pending, and a
// tick never runs nested inside the handler of the one before it.
class TTimer {
 public:
  explicit TTimer(EventLoop& loop);

  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t intervalMs);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  std::function<void(TTimer& Sender)> OnTimer;

 private:
  void Rearm();
  void Tick();

  std::uint32_t interval_ = 1000;
  bool enabled_ = true;
  LoopTimer timer_;
};
