#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loop/EventLoop.h"

// Runs slow work (a password hash) on a few threads of its own, so that the
// loop never waits for it, and hands each result back to the loop: a job's
// done runs on the loop's thread, as an event of a later turn, woken by an
// eventfd. Jobs start in the order they were submitted.
//
// Each job ends on its own: work that throws ends that job, whose done is
// told why, and a done that throws is reported to the loop once the other
// jobs finished in the same wake-up have had theirs.
class TWorkerPool {
 public:
  using Ticket = std::uint64_t;
  // Null when the work returned; what it threw otherwise.
  using Done = std::function<void(std::exception_ptr failure)>;

  TWorkerPool(EventLoop& loop, std::size_t threads);
  // Stops the threads once their running jobs end; jobs not started are
  // dropped and no done is called.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // work runs on a worker thread and touches nothing of the loop's; done
  // runs on the loop afterwards, with what work threw, if anything. Each is
  // destroyed on the thread that ran it, or on the loop when forgotten.
  Ticket Submit(std::function<void()> work, Done done);
  // done will not run. A job not started yet is dropped; one running
  // finishes unheard.
  void Forget(Ticket ticket);
  // Jobs submitted and not yet done or forgotten.
  std::size_t Pending() const { return done_.size(); }
  std::size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    Ticket ticket;
    std::function<void()> work;
  };
  struct Finished {
    Ticket ticket;
    std::exception_ptr failure;
  };

  void Work();
  void Deliver();

  // The loop's side: what to run for each ticket still wanted.
  EventLoop& loop_;
  std::unordered_map<Ticket, Done> done_;
  Ticket next_ = 0;

  // Shared with the workers, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<Finished> finished_;
  bool stopping_ = false;

  int eventFd_ = -1;
  WatchHandle watch_;
  std::vector<std::thread> threads_;
};
