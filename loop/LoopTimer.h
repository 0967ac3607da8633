#pragma once

#include <cstdint>
#include <functional>

#include "loop/EventLoop.h"

// A timerfd in the loop. Expirations that pile up while the thread is busy
// are collapsed: the handler runs once per readiness, never once per missed
// interval.
class LoopTimer {
 public:
  LoopTimer(EventLoop& loop, std::function<void()> handler);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Due after intervalMs, then every intervalMs when repeat is set.
  void Start(std::uint32_t intervalMs, bool repeat);
  void Stop();
  bool Running() const { return running_; }

 private:
  void Expired();

  int fd_ = -1;
  bool running_ = false;
  bool repeat_ = false;
  std::function<void()> handler_;
  WatchHandle watch_;
};
