#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class EventLoop;
class LoopTask;

// A descriptor registered with the loop. Moving the handle moves the
// registration; destroying or resetting it ends the registration. The watch
// object itself stays alive until the outermost batch of readiness is over,
// so a stale entry of a batch finds it closed instead of freed memory.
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

// Work the loop runs at the end of every turn, for as long as the handle
// lives.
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

// The single-threaded epoll reactor. One turn is one outermost batch of
// readiness: each ready descriptor of the batch is dispatched as one event,
// and once the whole batch is done the end-of-turn work runs (departures,
// poll answers, releasing what closed). Work that frees what a handler may
// hold belongs there, because only then is no handler on the stack.
//
// A handler may run a loop of its own (a modal box would). Such a nested
// batch dispatches other descriptors, never the ones whose handlers are
// running further up the stack, and it does not end the turn: the outer
// batch is abandoned instead (level-triggered readiness brings it back) and
// the end-of-turn work waits for the outermost batch.
//
// A failure that escapes a handler is caught and handed to the failure sink
// once that handler has unwound; the batch goes on.
class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  using FailureSink = std::function<void(std::exception_ptr)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  WatchHandle Watch(int fd, std::uint32_t events, Handler handler);
  LoopHook AtEndOfTurn(std::function<void()> work);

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

  // Runs the end-of-turn work now, unless a batch is being dispatched (it
  // runs when the outermost one ends). The loop calls it after every
  // outermost batch; code that acts outside any batch (start-up, tests)
  // calls it to finish what it started.
  void EndTurn();

  // The epoll descriptor, for a host loop that watches it.
  int Fd() const { return epollFd_; }
  // Outermost batches dispatched so far: the loop's turns. Nested batches
  // are part of the turn they run in.
  std::uint64_t Turns() const { return turns_; }

 private:
  friend class WatchHandle;
  friend class LoopTask;

  // epoll_ctl for the watch with its events; false with errno on failure.
  bool Control(int operation, WatchHandle::Watch& watch);
  void Modify(WatchHandle::Watch& watch, std::uint32_t events);
  void Retire(std::unique_ptr<WatchHandle::Watch> watch);
  // Runs work as one event; a failure is reported once it has unwound.
  template <typename Work>
  void Dispatch(Work&& work);
  void RunTasks();
  void Schedule(LoopTask& task);
  void Cancel(LoopTask& task);
  // A nested batch takes the watches whose handlers are running out of the
  // epoll set, so that it cannot dispatch them again inside themselves;
  // they go back once it is over.
  std::vector<WatchHandle::Watch*> SuspendRunning();
  void ResumeSuspended(const std::vector<WatchHandle::Watch*>& suspended);

  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool quit_ = false;
  int depth_ = 0;
  bool endingTurn_ = false;
  // Every batch, nested ones included: a handler sees whether one ran below it.
  std::uint64_t batchSeq_ = 0;
  std::uint64_t turns_ = 0;
  std::vector<WatchHandle::Watch*> running_;
  std::vector<std::unique_ptr<WatchHandle::Watch>> retired_;
  LoopHook::Hooks turnHooks_;
  // Requested tasks, in order; the running turn's are moved to runningTasks_.
  std::vector<LoopTask*> tasks_;
  std::vector<LoopTask*> runningTasks_;
  WatchHandle wakeWatch_;
  FailureSink failureSink_;
};

// Work that runs as one event of the next turn once requested, waking the
// loop for it. Requests made before it runs give one run; a request made
// while it runs gives another run in the turn after. Destroying the task
// cancels a pending run.
class LoopTask {
 public:
  LoopTask(EventLoop& loop, std::function<void()> work) : loop_(loop), work_(std::move(work)) {}
  ~LoopTask() { loop_.Cancel(*this); }
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  void Request() {
    if (!requested_) loop_.Schedule(*this);
  }

 private:
  friend class EventLoop;

  EventLoop& loop_;
  std::function<void()> work_;
  bool requested_ = false;
};
