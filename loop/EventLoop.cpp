/*
 * Turns epoll readiness into handler calls, one batch per RunOnce, and runs requested tasks and
 * end-of-turn hooks between waits. A WatchHandle owns the record that epoll points back to; giving
 * it up passes the record to Retire, which inside a batch keeps it until the outermost one ends.
 * Tasks are announced through an eventfd watched like other descriptors. A handler may call
 * RunOnce again: depth_, running_ and batchSeq_ keep the nested batch away from unfinished
 * handlers and the outer one from stale events. What a handler throws goes to the failure sink, or
 * out of RunOnce when none is set.
 */
#include "loop/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/ScopedFlag.h"

// epoll holds the address of this record, so it lives on the heap and stays put when its handle
// moves.
struct WatchHandle::Watch {
  int fd;
  std::uint32_t events;
  EventLoop::Handler handler;
  bool closed = false;
  // Out of the epoll set while a nested batch runs below its handler.
  bool suspended = false;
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
  // Emptied, not erased: the other hooks find theirs by slot number.
  if (hooks_) (*hooks_)[slot_] = nullptr;
  hooks_ = nullptr;
}

EventLoop::EventLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(epollFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  try {
    wakeWatch_ = Watch(wakeFd_, EPOLLIN, [this](std::uint32_t) { RunTasks(); });
  } catch (...) {
    close(wakeFd_);
    close(epollFd_);
    throw;
  }
}

EventLoop::~EventLoop() {
  // Retiring the wake watch still uses the epoll descriptor, so it comes before the closes.
  wakeWatch_.Reset();
  retired_.clear();
  close(wakeFd_);
  close(epollFd_);
}

bool EventLoop::Control(int operation, WatchHandle::Watch& watch) {
  epoll_event ev{};
  ev.events = watch.events;
  ev.data.ptr = &watch;
  return epoll_ctl(epollFd_, operation, watch.fd, &ev) == 0;
}

WatchHandle EventLoop::Watch(int fd, std::uint32_t events, Handler handler) {
  auto watch = std::make_unique<WatchHandle::Watch>(
      WatchHandle::Watch{fd, events, std::move(handler)});
  if (!Control(EPOLL_CTL_ADD, *watch)) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  return WatchHandle(*this, std::move(watch));
}

void EventLoop::Modify(WatchHandle::Watch& watch, std::uint32_t events) {
  // Control reads the mask from the record, so it is set first and put back on failure. For a
  // suspended watch it is only recorded; ResumeSuspended then adds the descriptor with the new
  // mask.
  const std::uint32_t before = std::exchange(watch.events, events);
  if (watch.suspended || Control(EPOLL_CTL_MOD, watch)) return;
  watch.events = before;
  throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void EventLoop::Retire(std::unique_ptr<WatchHandle::Watch> watch) {
  // The descriptor may already be closed, which removed it from the set.
  if (!watch->suspended) epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
  watch->closed = true;
  // Inside a batch the ready array may still point to this record, or its handler may be the one
  // running, so its destruction waits.
  if (depth_ > 0) retired_.push_back(std::move(watch));
}

LoopHook EventLoop::AtEndOfTurn(std::function<void()> work) {
  for (std::size_t slot = 0; slot < turnHooks_.size(); ++slot) {
    if (!turnHooks_[slot]) {
      turnHooks_[slot] = std::move(work);
      return LoopHook(turnHooks_, slot);
    }
  }
  turnHooks_.push_back(std::move(work));
  return LoopHook(turnHooks_, turnHooks_.size() - 1);
}

void EventLoop::Schedule(LoopTask& task) {
  // One wake-up serves the tasks queued until RunTasks empties the list; a task requested by a
  // running one finds it empty and wakes the loop again.
  if (tasks_.empty()) {
    const std::uint64_t one = 1;
    // A full counter still reads as readable, which is all this needs.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
  }
  task.requested_ = true;
  tasks_.push_back(&task);
}

void EventLoop::Cancel(LoopTask& task) {
  // Nulled rather than erased, so that the indexes of a walk under way still hold; RunTasks skips
  // the gaps.
  std::replace(tasks_.begin(), tasks_.end(), &task, static_cast<LoopTask*>(nullptr));
  std::replace(runningTasks_.begin(), runningTasks_.end(), &task, static_cast<LoopTask*>(nullptr));
}

void EventLoop::RunTasks() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t consumed = read(wakeFd_, &count, sizeof count);
  // Walked by index from a list that Cancel also sees: a task may cancel
  // another, and a nested batch may run tasks requested meanwhile.
  const std::size_t first = runningTasks_.size();
  runningTasks_.insert(runningTasks_.end(), tasks_.begin(), tasks_.end());
  tasks_.clear();
  for (std::size_t i = first; i < runningTasks_.size(); ++i) {
    LoopTask* task = runningTasks_[i];
    if (!task) continue;
    // Cleared before the work, so that a request made during it is not wiped out afterwards.
    task->requested_ = false;
    Dispatch(task->work_);
  }
  runningTasks_.resize(first);
}

template <typename Work>
void EventLoop::Dispatch(Work&& work) {
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Report(failure);
}

void EventLoop::EndTurn() {
  // Hooks run at depth zero, so one that calls RunOnce would start the hooks again within this
  // walk; the flag stops that.
  if (depth_ > 0 || endingTurn_) return;
  const ScopedFlag ending(endingTurn_);
  for (std::size_t slot = 0; slot < turnHooks_.size(); ++slot) {
    if (turnHooks_[slot]) Dispatch(turnHooks_[slot]);
  }
}

void EventLoop::Report(std::exception_ptr failure) {
  if (!failureSink_) std::rethrow_exception(failure);
  failureSink_(std::move(failure));
}

// Without this, a descriptor still ready would call its unfinished handler again from the nested
// batch. Those that an outer nesting took out are skipped, so a RunOnce puts back just its own.
std::vector<WatchHandle::Watch*> EventLoop::SuspendRunning() {
  std::vector<WatchHandle::Watch*> suspended;
  for (WatchHandle::Watch* watch : running_) {
    if (watch->closed || watch->suspended) continue;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
    watch->suspended = true;
    suspended.push_back(watch);
  }
  return suspended;
}

void EventLoop::ResumeSuspended(const std::vector<WatchHandle::Watch*>& suspended) {
  for (WatchHandle::Watch* watch : suspended) {
    watch->suspended = false;
    if (!watch->closed) Control(EPOLL_CTL_ADD, *watch);
  }
}

int EventLoop::RunOnce(int timeoutMs) {
  // Watches of handlers further up the stack stay out of a nested batch;
  // the retired ones among them live until the outermost batch is over.
  const std::vector<WatchHandle::Watch*> suspended = depth_ > 0 ? SuspendRunning() : std::vector<WatchHandle::Watch*>{};
  // Puts the watches back however RunOnce is left, a throwing epoll_wait included.
  struct Resume {
    EventLoop& loop;
    const std::vector<WatchHandle::Watch*>& suspended;
    ~Resume() { loop.ResumeSuspended(suspended); }
  } resume{*this, suspended};

  std::array<epoll_event, 256> ready;
  int count = epoll_wait(epollFd_, ready.data(), static_cast<int>(ready.size()), timeoutMs);
  if (count < 0) {
    if (errno == EINTR) return 0;
    throw std::system_error(errno, std::generic_category(), "epoll_wait");
  }

  // If this is batch 7 and a handler runs a nested one, batchSeq_ becomes 8 and the loop below
  // stops after that handler.
  const std::uint64_t batch = ++batchSeq_;
  if (depth_ == 0) ++turns_;
  int dispatched = 0;
  {
    ++depth_;
    struct BatchEnd {
      EventLoop& loop;
      ~BatchEnd() {
        if (--loop.depth_ == 0) loop.retired_.clear();
      }
    } batchEnd{*this};

    for (int i = 0; i < count && !quit_; ++i) {
      auto* watch = static_cast<WatchHandle::Watch*>(ready[i].data.ptr);
      // An earlier handler of this batch may have retired this watch; its record is still there to
      // be asked.
      if (watch->closed || watch->suspended) continue;
      ++dispatched;
      running_.push_back(watch);
      // Without a failure sink a failure leaves RunOnce from here.
      struct Ran {
        std::vector<WatchHandle::Watch*>& running;
        ~Ran() { running.pop_back(); }
      } ran{running_};
      Dispatch([watch, events = ready[i].events] { watch->handler(events); });
      // A nested batch (a modal loop run from a handler) has handled this
      // batch's descriptors already; what is still ready is reported again.
      if (batchSeq_ != batch) break;
    }
  }
  EndTurn();
  return dispatched;
}

// Waits in epoll_wait without a time limit; quit_ is looked at before each batch and, within one,
// before each handler.
void EventLoop::Run() {
  while (!quit_) RunOnce(-1);
}
