/*
 * Lets Qt drive the reactor, which must outlive the bridge.
 */
#include "shell/qt/QtLoopBridge.h"

TQtLoopBridge::TQtLoopBridge(EventLoop& loop)
    : loop_(loop), notifier_(loop.Fd(), QSocketNotifier::Read) {
  QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { loop_.RunOnce(0); });
}
