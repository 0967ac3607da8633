#pragma once

#include <functional>
#include <initializer_list>

#include "platform/EventLoop.h"

// Delivers signals through the loop (signalfd): the signals are blocked for
// the thread and arrive as ordinary events, never in the middle of a handler.
class SignalWatch {
 public:
  SignalWatch(EventLoop& loop, std::initializer_list<int> signalNumbers,
              std::function<void(int signal)> handler);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Ready();

  int fd_ = -1;
  std::function<void(int)> handler_;
  WatchHandle watch_;
};
