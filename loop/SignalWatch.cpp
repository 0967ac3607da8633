/*
 * Receives chosen signals as readable data on a signalfd, so the handler runs as a plain loop
 * event. The constructor blocks the signals, opens the descriptor and registers it; Ready then
 * hands each signal number to the handler. The destructor does not unblock them.
 */
#include "loop/SignalWatch.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

sigset_t SetOf(std::initializer_list<int> signalNumbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signalNumbers) sigaddset(&set, s);
  return set;
}

void Block(const sigset_t& set) {
  // pthread_sigmask answers with the error rather than setting errno.
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

}  // namespace

void BlockSignals(std::initializer_list<int> signalNumbers) { Block(SetOf(signalNumbers)); }

SignalWatch::SignalWatch(EventLoop& loop, std::initializer_list<int> signalNumbers,
                         std::function<void(int)> handler)
    : handler_(std::move(handler)) {
  const sigset_t set = SetOf(signalNumbers);
  // Blocking comes first: a signal that is not blocked takes its normal disposition instead of
  // waiting for the signalfd.
  Block(set);
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  try {
    watch_ = loop.Watch(fd_, EPOLLIN, [this](std::uint32_t) { Ready(); });
  } catch (...) {
    close(fd_);
    throw;
  }
}

SignalWatch::~SignalWatch() {
  watch_.Reset();
  close(fd_);
}

void SignalWatch::Ready() {
  signalfd_siginfo info{};
  // Several different signals can be pending at one wake-up; the non-blocking read fails once none
  // is left, which ends the loop.
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    handler_(static_cast<int>(info.ssi_signo));
}
