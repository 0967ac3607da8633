/*
 * Turns a monotonic timerfd into handler calls on the loop's thread. Start arms the descriptor,
 * the loop finds it readable and calls Expired, and Expired reads it before running the handler.
 */
#include "loop/LoopTimer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

LoopTimer::LoopTimer(EventLoop& loop, std::function<void()> handler)
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      handler_(std::move(handler)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  try {
    watch_ = loop.Watch(fd_, EPOLLIN, [this](std::uint32_t) { Expired(); });
  } catch (...) {
    close(fd_);
    throw;
  }
}

LoopTimer::~LoopTimer() {
  watch_.Reset();
  close(fd_);
}

void LoopTimer::Start(std::uint32_t intervalMs, bool repeat) {
  itimerspec setting{};
  setting.it_value.tv_sec = intervalMs / 1000;
  setting.it_value.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
  // A zero it_value would disarm the timerfd, so an interval of 0 becomes one nanosecond; 1500
  // gives 1 s and 500000000 ns.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  if (repeat) setting.it_interval = setting.it_value;
  if (timerfd_settime(fd_, 0, &setting, nullptr) < 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  running_ = true;
  repeat_ = repeat;
}

void LoopTimer::Stop() {
  itimerspec setting{};
  timerfd_settime(fd_, 0, &setting, nullptr);
  running_ = false;
}

void LoopTimer::Expired() {
  std::uint64_t expirations = 0;
  // Reading ends the level-triggered readiness. It fails when Start or Stop has reset an
  // expiration already reported as ready.
  if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
  // Cleared first, so a one-shot handler that calls Start stays running.
  if (!repeat_) running_ = false;
  handler_();
}
