#include "platform/Timer.h"

TTimer::TTimer(EventLoop& loop) : timer_(loop, [this] { Tick(); }) { Rearm(); }

void TTimer::SetInterval(std::uint32_t intervalMs) {
  if (interval_ == intervalMs) return;
  interval_ = intervalMs;
  Rearm();
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Rearm();
}

void TTimer::Rearm() {
  if (enabled_ && interval_ > 0)
    timer_.Start(interval_, true);
  else
    timer_.Stop();
}

void TTimer::Tick() {
  // A tick that a nested loop delivers while the handler runs is kept and
  // handled once, after the handler has returned.
  if (inHandler_) {
    tickWhileBusy_ = true;
    return;
  }
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{inHandler_};
  inHandler_ = true;
  do {
    tickWhileBusy_ = false;
    if (OnTimer) OnTimer(*this);
  } while (tickWhileBusy_);
}
