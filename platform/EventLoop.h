#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class EventLoop;

// A descriptor registered with the loop. Moving the handle moves the
// registration; destroying or resetting it ends the registration. The watch
// object itself stays alive until the current batch of readiness is over, so
// a stale entry of that batch finds it closed instead of freed memory.
class WatchHandle {
 public:
  struct Watch;

  WatchHandle();
  WatchHandle(EventLoop& loop, std::unique_ptr<Watch> watch);
  WatchHandle(WatchHandle&& other) noexcept;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  ~WatchHandle();

  // The epoll event mask (EPOLLIN, EPOLLOUT, ...); level-triggered.
  void SetEvents(std::uint32_t events);
  std::uint32_t Events() const;
  void Reset();
  explicit operator bool() const { return watch_ != nullptr; }

 private:
  EventLoop* loop_ = nullptr;
  std::unique_ptr<Watch> watch_;
};

// Work the loop runs after every event or after every batch, for as long as
// the handle lives.
class LoopHook {
 public:
  using Hooks = std::vector<std::function<void()>>;

  LoopHook() = default;
  LoopHook(Hooks& hooks, std::size_t slot) : hooks_(&hooks), slot_(slot) {}
  LoopHook(LoopHook&& other) noexcept;
  LoopHook& operator=(LoopHook&& other) noexcept;
  ~LoopHook();

 private:
  void Drop();

  Hooks* hooks_ = nullptr;
  std::size_t slot_ = 0;
};

// The single-threaded epoll reactor. Each ready descriptor of a batch is
// dispatched as one event; after each event the end-of-event work runs
// (removing closed connections, releasing detached records). A failure that
// escapes a handler is caught, the end-of-event work still runs, and only
// then is the failure handed to the failure sink. After the whole batch the
// end-of-batch work runs, as one more event.
class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  using FailureSink = std::function<void(std::exception_ptr)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  WatchHandle Watch(int fd, std::uint32_t events, Handler handler);
  LoopHook AtEndOfEvent(std::function<void()> work) { return AddHook(eventHooks_, std::move(work)); }
  LoopHook AtEndOfBatch(std::function<void()> work) { return AddHook(batchHooks_, std::move(work)); }

  // Where failures of handlers go; without a sink they leave RunOnce.
  void SetFailureSink(FailureSink sink) { failureSink_ = std::move(sink); }
  void Report(std::exception_ptr failure);

  // Waits up to timeoutMs (-1 waits without limit) and dispatches what is
  // ready. Returns the number of events dispatched.
  int RunOnce(int timeoutMs);
  // Dispatches until Quit; an idle loop sleeps in epoll_wait.
  void Run();
  // Ends Run; the rest of the current batch is not dispatched.
  void Quit() { quit_ = true; }
  bool Quitting() const { return quit_; }

  // Runs the end-of-event work now. The loop calls it after every event;
  // code that acts outside any event (start-up, tests) may call it too.
  void EndEvent();

  // The epoll descriptor, for a host loop that watches it.
  int Fd() const { return epollFd_; }

 private:
  friend class WatchHandle;

  void Modify(WatchHandle::Watch& watch, std::uint32_t events);
  void Retire(std::unique_ptr<WatchHandle::Watch> watch);
  static LoopHook AddHook(LoopHook::Hooks& hooks, std::function<void()> work);
  // Runs work as one event: its end-of-event work follows, even when it
  // fails, and then the failure is reported.
  template <typename Work>
  void Dispatch(Work&& work);
  void EndBatch();

  int epollFd_ = -1;
  bool quit_ = false;
  int depth_ = 0;
  std::uint64_t batchSeq_ = 0;
  std::vector<std::unique_ptr<WatchHandle::Watch>> retired_;
  LoopHook::Hooks eventHooks_;
  LoopHook::Hooks batchHooks_;
  FailureSink failureSink_;
};
