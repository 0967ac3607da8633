#pragma once

#include <functional>
#include <initializer_list>

#include "loop/EventLoop.h"

// Blocks the signals for the calling thread and every thread it starts
// later. Must run in main() before any thread exists: a signal sent to the
// process goes to some thread that does not block it, and a thread started
// earlier (Qt's display connection starts one) would take it with the
// default action and end the process before a SignalWatch sees it.
void BlockSignals(std::initializer_list<int> signalNumbers);

// Delivers signals through the loop (signalfd): the signals are blocked for
// the thread and arrive as ordinary events, never in the middle of a handler.
// Other threads must block them too (BlockSignals), or they may take them.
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
