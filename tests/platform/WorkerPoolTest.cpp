#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
                [&, i] {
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
  for (int i = 0; i < 20; ++i) pool.Submit([&, i] { started.push_back(i); }, [&, i] { done.push_back(i); });
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return pool.Pending() == 0; }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(started, expected);
  EXPECT_EQ(done, expected);
}

// A forgotten job is never heard of: dropped if it had not started, its
// result ignored if it had.
TEST(WorkerPool, ForgottenJobsRaiseNoDone) {
  EventLoop loop;
  TWorkerPool pool(loop, 1);
  Gate gate;
  int dones = 0;
  std::atomic<bool> queuedRan{false};
  const TWorkerPool::Ticket running = pool.Submit(gate.Wait(), [&] { ++dones; });
  const TWorkerPool::Ticket queued = pool.Submit([&] { queuedRan = true; }, [&] { ++dones; });
  const TWorkerPool::Ticket kept = pool.Submit([] {}, [&] { dones += 100; });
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
  pool->Submit(gate.Wait(), [&] { ++dones; });
  // The queued jobs hold a token, which is gone once the queue is dropped.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> queued = token;
  for (int i = 0; i < 10; ++i) pool->Submit([&ran, token] { ++ran; }, [&] { ++dones; });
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
