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

// Work run after every event, for as long as the handle lives.
class EndOfEventHook {
 public:
  EndOfEventHook() = default;
  EndOfEventHook(EventLoop& loop, std::size_t slot) : loop_(&loop), slot_(slot) {}
  EndOfEventHook(EndOfEventHook&& other) noexcept;
  EndOfEventHook& operator=(EndOfEventHook&& other) noexcept;
  ~EndOfEventHook();

 private:
  EventLoop* loop_ = nullptr;
  std::size_t slot_ = 0;
};

// The single-threaded epoll reactor. Each ready descriptor of a batch is
// dispatched as one event; after each event the end-of-event work runs
// (removing closed connections, releasing detached records). A failure that
// escapes a handler is caught, the end-of-event work still runs, and only
// then is the failure handed to the failure sink.
class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  using FailureSink = std::function<void(std::exception_ptr)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  WatchHandle Watch(int fd, std::uint32_t events, Handler handler);
  EndOfEventHook AtEndOfEvent(std::function<void()> work);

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
  friend class EndOfEventHook;

  void Modify(WatchHandle::Watch& watch, std::uint32_t events);
  void Retire(std::unique_ptr<WatchHandle::Watch> watch);
  void DropHook(std::size_t slot);

  int epollFd_ = -1;
  bool quit_ = false;
  int depth_ = 0;
  std::uint64_t batchSeq_ = 0;
  std::vector<std::unique_ptr<WatchHandle::Watch>> retired_;
  std::vector<std::function<void()>> hooks_;
  FailureSink failureSink_;
};
