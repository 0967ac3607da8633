/*
 * Moves jobs from the loop's thread to worker threads and their outcomes back. Submit keeps done
 * in a map and queues the work; a worker runs it, stores the outcome and writes to an eventfd,
 * which makes the loop call Deliver. The mutex guards the queue, the outcomes and the stop flag,
 * while the map belongs to the loop's thread alone.
 */
#include "loop/WorkerPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <system_error>

TWorkerPool::TWorkerPool(EventLoop& loop, std::size_t threads) : loop_(loop) {
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  watch_ = loop.Watch(eventFd_, EPOLLIN, [this](std::uint32_t) { Deliver(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Joined before the descriptor closes, because a worker finishing its job still writes to it.
  for (std::thread& thread : threads_) thread.join();
  watch_.Reset();
  close(eventFd_);
}

TWorkerPool::Ticket TWorkerPool::Submit(std::function<void()> work, Done done) {
  const Ticket ticket = ++next_;
  done_.emplace(ticket, std::move(done));
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back({ticket, std::move(work)});
  }
  wake_.notify_one();
  return ticket;
}

void TWorkerPool::Forget(Ticket ticket) {
  if (done_.erase(ticket) == 0) return;
  // Declared outside the lock's scope, so whatever the work captured is destroyed after the mutex
  // is released.
  std::function<void()> dropped;
  {
    const std::lock_guard lock(mutex_);
    const auto job = std::find_if(queue_.begin(), queue_.end(), [ticket](const Job& j) { return j.ticket == ticket; });
    if (job == queue_.end()) return;
    dropped = std::move(job->work);
    queue_.erase(job);
  }
}

void TWorkerPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job that throws is that job's failure, not the process's end.
    std::exception_ptr failure;
    try {
      job.work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroys the captures on this thread before the outcome is published, so they are gone when
    // done runs.
    job.work = nullptr;
    {
      const std::lock_guard lock(mutex_);
      finished_.push_back({job.ticket, std::move(failure)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(eventFd_, &one, sizeof one);
  }
}

void TWorkerPool::Deliver() {
  std::uint64_t count = 0;
  // Resets the counter before the swap: a job finishing after the swap writes again and wakes the
  // loop. In the reverse order its wake-up could be consumed with its outcome left behind.
  [[maybe_unused]] const ssize_t consumed = read(eventFd_, &count, sizeof count);
  std::vector<Finished> finished;
  {
    const std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  // Every done of this wake-up runs, whichever of them throws; what they
  // threw is reported afterwards, when no result is left to lose.
  std::vector<std::exception_ptr> thrown;
  for (Finished& job : finished) {
    const auto found = done_.find(job.ticket);
    if (found == done_.end()) continue;  // forgotten while it ran
    // Moved out and erased before the call, since done may Submit or Forget and change the map.
    const Done done = std::move(found->second);
    done_.erase(found);
    try {
      done(std::move(job.failure));
    } catch (...) {
      thrown.push_back(std::current_exception());
    }
  }
  for (std::exception_ptr& failure : thrown) loop_.Report(std::move(failure));
}
