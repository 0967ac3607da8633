/*
 * Turns epoll readiness into handler calls on one thread. Watch registers a descriptor with the
 * address of a heap-allocated Watch as its epoll data; RunOnce gets that address back and calls
 * the handler through Dispatch, then runs EndBatch. Retire and RunOnce share depth_ and retired_,
 * which put off freeing a watch during a batch. Handles and hooks point back into the loop, so it
 * must outlive them.
 */
#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

struct WatchHandle::Watch {
  int fd;
  std::uint32_t events;
  EventLoop::Handler handler;
  bool closed = false;
};

WatchHandle::WatchHandle() = default;

WatchHandle::WatchHandle(EventLoop& loop, std::unique_ptr<Watch> watch)
    : loop_(&loop), watch_(std::move(watch)) {}

WatchHandle::WatchHandle(WatchHandle&& other) noexcept
    : loop_(other.loop_), watch_(std::move(other.watch_)) {}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    loop_ = other.loop_;
    watch_ = std::move(other.watch_);
  }
  return *this;
}

WatchHandle::~WatchHandle() { Reset(); }

void WatchHandle::SetEvents(std::uint32_t events) {
  if (watch_ && watch_->events != events) loop_->Modify(*watch_, events);
}

std::uint32_t WatchHandle::Events() const { return watch_ ? watch_->events : 0; }

void WatchHandle::Reset() {
  if (watch_) loop_->Retire(std::move(watch_));
}

LoopHook::LoopHook(LoopHook&& other) noexcept : hooks_(other.hooks_), slot_(other.slot_) {
  // Otherwise the source's destructor would empty the slot this hook now holds.
  other.hooks_ = nullptr;
}

LoopHook& LoopHook::operator=(LoopHook&& other) noexcept {
  if (this != &other) {
    Drop();
    hooks_ = other.hooks_;
    slot_ = other.slot_;
    other.hooks_ = nullptr;
  }
  return *this;
}

LoopHook::~LoopHook() { Drop(); }

void LoopHook::Drop() {
  // Emptied, not erased: erasing would shift the slots that other hooks hold by index.
  if (hooks_) (*hooks_)[slot_] = nullptr;
  hooks_ = nullptr;
}

EventLoop::EventLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EventLoop::~EventLoop() {
  retired_.clear();
  close(epollFd_);
}

WatchHandle EventLoop::Watch(int fd, std::uint32_t events, Handler handler) {
  auto watch = std::make_unique<WatchHandle::Watch>(
      WatchHandle::Watch{fd, events, std::move(handler)});
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watch.get();
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  return WatchHandle(*this, std::move(watch));
}

void EventLoop::Modify(WatchHandle::Watch& watch, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watch;
  if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, watch.fd, &ev) < 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  // Recorded only once epoll took the change: SetEvents skips an equal mask, so after a failure
  // the same request is tried again.
  watch.events = events;
}

void EventLoop::Retire(std::unique_ptr<WatchHandle::Watch> watch) {
  // The descriptor may already be closed, which removed it from the set.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
  watch->closed = true;
  // Outside a batch the watch is freed on return. Within one, the ready array may still hold its
  // address, or its handler may be the one running.
  if (depth_ > 0) retired_.push_back(std::move(watch));
}

LoopHook EventLoop::AddHook(LoopHook::Hooks& hooks, std::function<void()> work) {
  // With slots 0 to 2 in use and slot 1 dropped, the next hook gets slot 1 and runs before the
  // older one in slot 2.
  for (std::size_t slot = 0; slot < hooks.size(); ++slot) {
    if (!hooks[slot]) {
      hooks[slot] = std::move(work);
      return LoopHook(hooks, slot);
    }
  }
  hooks.push_back(std::move(work));
  return LoopHook(hooks, hooks.size() - 1);
}

void EventLoop::EndEvent() {
  for (std::size_t slot = 0; slot < eventHooks_.size(); ++slot) {
    if (eventHooks_[slot]) eventHooks_[slot]();
  }
}

template <typename Work>
void EventLoop::Dispatch(Work&& work) {
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    EndEvent();
  } catch (...) {
    // When both fail, only the work's own failure is reported.
    if (!failure) failure = std::current_exception();
  }
  if (failure) Report(failure);
}

void EventLoop::EndBatch() {
  const auto set = [](const std::function<void()>& work) { return static_cast<bool>(work); };
  // With no hook set there is no extra event, so the end-of-event work is not run again.
  if (std::none_of(batchHooks_.begin(), batchHooks_.end(), set)) return;
  Dispatch([this] {
    for (std::size_t slot = 0; slot < batchHooks_.size(); ++slot) {
      if (batchHooks_[slot]) batchHooks_[slot]();
    }
  });
}

void EventLoop::Report(std::exception_ptr failure) {
  // The rethrow leaves RunOnce at once, skipping the rest of the batch and its end-of-batch work;
  // BatchEnd still restores depth_.
  if (!failureSink_) std::rethrow_exception(failure);
  failureSink_(std::move(failure));
}

int EventLoop::RunOnce(int timeoutMs) {
  std::array<epoll_event, 256> ready;
  int count = epoll_wait(epollFd_, ready.data(), static_cast<int>(ready.size()), timeoutMs);
  if (count < 0) {
    // A signal skips the end-of-batch work; a timeout, with count 0, still runs it.
    if (errno == EINTR) return 0;
    throw std::system_error(errno, std::generic_category(), "epoll_wait");
  }

  // If this is batch 7 and a handler's nested RunOnce gets past its wait, batchSeq_ becomes 8 and
  // this loop stops after that handler.
  const std::uint64_t batch = ++batchSeq_;
  ++depth_;
  struct BatchEnd {
    EventLoop& loop;
    ~BatchEnd() {
      // A nested RunOnce takes depth_ from 2 to 1 and frees nothing, as the outer batch may still
      // be inside a retired watch's handler.
      if (--loop.depth_ == 0) loop.retired_.clear();
    }
  } batchEnd{*this};

  int dispatched = 0;
  for (int i = 0; i < count && !quit_; ++i) {
    auto* watch = static_cast<WatchHandle::Watch*>(ready[i].data.ptr);
    if (watch->closed) continue;
    ++dispatched;
    Dispatch([watch, events = ready[i].events] { watch->handler(events); });
    // A nested dispatch (a modal loop run from a handler) has handled this
    // batch's descriptors already; what is still ready is reported again.
    if (batchSeq_ != batch) break;
  }
  EndBatch();
  return dispatched;
}

void EventLoop::Run() {
  while (!quit_) RunOnce(-1);
}
