#pragma once

#include <QSocketNotifier>

#include "loop/EventLoop.h"

// Serves the reactor from the Qt loop: one notifier watches the epoll
// descriptor (sockets, timers and signals are all in it) and dispatches what
// is ready without blocking. Nested Qt loops, an open message box among
// them, keep serving it.
class TQtLoopBridge {
 public:
  explicit TQtLoopBridge(EventLoop& loop);

 private:
  EventLoop& loop_;
  QSocketNotifier notifier_;
};
