#include "loop/Timer.h"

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

// The loop never dispatches a descriptor inside its own handler, so a tick
// that falls due while the handler runs a loop of its own waits for it to
// return, and then runs once.
void TTimer::Tick() {
  if (OnTimer) OnTimer(*this);
}
