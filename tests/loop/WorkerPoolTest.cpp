#include "loop/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;

// Work that holds its worker until the test lets it go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  std::function<void()> Wait() {
    return [this] {
      ++entered;
      opened.wait();
    };
  }
};

// Every job's work runs off the loop's thread, and its done on it, once.
TEST(WorkerPool, HandsEveryResultBackToTheLoopThread) {
  EventLoop loop;
  TWorkerPool pool(loop, 3);
  const std::thread::id loopThread = std::this_thread::get_id();
  std::vector<int> results(100, -1);
  std::vector<int> dones(100, 0);
  std::atomic<int> offLoop{0};
  for (int i = 0; i < 100; ++i) {
    pool.Submit([&, i] {
      if (std::this_thread::get_id() != loopThread) ++offLoop;
      results[static_cast<std::size_t>(i)] = i * i;
    },
                [&, i](std::exception_ptr failure) {
                  EXPECT_FALSE(failure);
                  EXPECT_EQ(std::this_thread::get_id(), loopThread);
                  EXPECT_EQ(results[static_cast<std::size_t>(i)], i * i) << "done before its work";
                  ++dones[static_cast<std::size_t>(i)];
                });
  }
  EXPECT_EQ(pool.Pending(), 100u);
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  EXPECT_EQ(offLoop, 100);
  EXPECT_EQ(dones, std::vector<int>(100, 1));
}

TEST(WorkerPool, OneThreadStartsJobsInOrder) {
  EventLoop loop;
  TWorkerPool pool(loop, 1);
  std::vector<int> started;
  std::vector<int> done;
  for (int i = 0; i < 20; ++i)
    pool.Submit([&, i] { started.push_back(i); }, [&, i](std::exception_ptr) { done.push_back(i); });
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(started, expected);
  EXPECT_EQ(done, expected);
}

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Five jobs finish before the loop hears of any, so that one wake-up
// delivers them all; the second done throws. The others still run, none
// stays pending, and the loop is told of the throw once.
TEST(WorkerPool, ADoneThatThrowsLosesNoOtherResult) {
  EventLoop loop;
  std::vector<std::string> reported;
  loop.SetFailureSink([&](std::exception_ptr failure) { reported.push_back(MessageOf(failure)); });
  TWorkerPool pool(loop, 1);
  std::vector<int> done;
  for (int i = 0; i < 5; ++i)
    pool.Submit([] {},
                [&, i](std::exception_ptr) {
                  done.push_back(i);
                  if (i == 1) throw std::runtime_error("the second done failed");
                });
  // One thread runs in order: once the last job has started, the five
  // before it have all finished.
  Gate gate;
  pool.Submit(gate.Wait(), [&](std::exception_ptr) { done.push_back(5); });
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (gate.entered == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.entered, 1);
  std::this_thread::sleep_for(20ms);  // the fifth's result is handed over after its work
  support::PumpFor(loop, 20ms);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4})) << "results after the throwing done were lost";
  EXPECT_EQ(pool.Pending(), 1u);
  EXPECT_EQ(reported, std::vector<std::string>{"the second done failed"});
  gate.open.set_value();
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  EXPECT_EQ(done.back(), 5);
}

// Work that throws ends its own job: its done is told what was thrown, and
// the thread goes on with the next job.
TEST(WorkerPool, WorkThatThrowsFailsOnlyItsJob) {
  EventLoop loop;
  TWorkerPool pool(loop, 1);
  std::vector<std::string> outcomes;
  const auto record = [&](std::exception_ptr failure) { outcomes.push_back(failure ? MessageOf(failure) : "ok"); };
  pool.Submit([] { throw std::runtime_error("no memory for the hash"); }, record);
  pool.Submit([] { throw 7; },
              [&](std::exception_ptr failure) {
                ASSERT_TRUE(failure);
                EXPECT_THROW(std::rethrow_exception(failure), int);
                outcomes.push_back("int");
              });
  pool.Submit([] {}, record);
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"no memory for the hash", "int", "ok"}));
}

// A forgotten job is never heard of: dropped if it had not started, its
// result ignored if it had.
TEST(WorkerPool, ForgottenJobsRaiseNoDone) {
  EventLoop loop;
  TWorkerPool pool(loop, 1);
  Gate gate;
  int dones = 0;
  std::atomic<bool> queuedRan{false};
  const TWorkerPool::Ticket running = pool.Submit(gate.Wait(), [&](std::exception_ptr) { ++dones; });
  const TWorkerPool::Ticket queued = pool.Submit([&] { queuedRan = true; }, [&](std::exception_ptr) { ++dones; });
  const TWorkerPool::Ticket kept = pool.Submit([] {}, [&](std::exception_ptr) { dones += 100; });
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return gate.entered == 1; }));
  pool.Forget(running);
  pool.Forget(queued);
  pool.Forget(queued);  // twice is harmless
  EXPECT_EQ(pool.Pending(), 1u);
  gate.open.set_value();
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  support::PumpFor(loop, 50ms);
  EXPECT_EQ(dones, 100) << "only the job kept is done";
  EXPECT_FALSE(queuedRan) << "a job forgotten before it started still ran";
  (void)kept;
}

// Going away with jobs queued and one running waits for the running one,
// drops the rest, and raises nothing.
TEST(WorkerPool, StopsWithJobsLeft) {
  EventLoop loop;
  Gate gate;
  std::atomic<int> ran{0};
  int dones = 0;
  auto pool = std::make_unique<TWorkerPool>(loop, 1);
  pool->Submit(gate.Wait(), [&](std::exception_ptr) { ++dones; });
  // The queued jobs hold a token, which is gone once the queue is dropped.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> queued = token;
  for (int i = 0; i < 10; ++i) pool->Submit([&ran, token] { ++ran; }, [&](std::exception_ptr) { ++dones; });
  token.reset();
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return gate.entered == 1; }));
  std::thread destroyer([&] { pool.reset(); });
  // The destroyer drops the queue at once, then waits for the running job.
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (!queued.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queued.expired()) << "the queue was not dropped";
  gate.open.set_value();
  destroyer.join();
  support::PumpFor(loop, 20ms);
  EXPECT_EQ(dones, 0);
  EXPECT_EQ(ran, 0) << "queued jobs ran after the pool was told to stop";
}

}  // namespace
