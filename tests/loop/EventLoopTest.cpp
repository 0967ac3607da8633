#include "loop/EventLoop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Descriptors.h"

namespace {

// An eventfd that the loop sees readable until it is consumed.
class Signal {
 public:
  Signal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd");
  }
  ~Signal() {
    if (fd_ >= 0) close(fd_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  int Fd() const { return fd_; }
  void Raise() const {
    const std::uint64_t one = 1;
    if (write(fd_, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
  }
  void Consume() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto ignored = read(fd_, &value, sizeof value);
  }
  // Closes the descriptor and puts a new, already raised eventfd under the
  // same number, as an accept might reuse the number of a closed socket.
  void ReplaceUnderSameNumber() {
    close(fd_);
    const int fresh = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0) throw std::runtime_error("eventfd");
    if (fresh != fd_) {
      dup2(fresh, fd_);
      close(fresh);
    }
  }

 private:
  int fd_;
};

class EventLoopTest : public testing::Test {
 protected:
  // Sends every reported failure to the log as prefix + what().
  void LogFailures(std::vector<std::string>& log, std::string prefix) {
    loop_.SetFailureSink([&log, prefix = std::move(prefix)](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log.push_back(prefix + e.what());
      }
    });
  }

  support::DescriptorLeakCheck leaks_;
  EventLoop loop_;
};

// Hazard: a handler retires another watch of the same batch and its
// descriptor number is reused at once. The stale entry of the batch must
// reach neither the retired handler nor the new watch.
TEST_F(EventLoopTest, StaleEntryOfABatchReachesNeitherOldNorNewHandler) {
  std::array<Signal, 2> signals;
  std::array<WatchHandle, 2> watches;
  std::array<int, 2> calls{0, 0};
  int freshCalls = 0;
  int victim = -1;
  WatchHandle fresh;
  for (int i = 0; i < 2; ++i) {
    watches[i] = loop_.Watch(signals[i].Fd(), EPOLLIN, [&, i](std::uint32_t) {
      ++calls[i];
      signals[i].Consume();
      if (victim >= 0) return;
      victim = 1 - i;
      const int number = signals[victim].Fd();
      watches[victim].Reset();
      signals[victim].ReplaceUnderSameNumber();
      fresh = loop_.Watch(number, EPOLLIN, [&](std::uint32_t) {
        ++freshCalls;
        signals[victim].Consume();
      });
    });
    signals[i].Raise();
  }

  EXPECT_EQ(loop_.RunOnce(1000), 1);
  ASSERT_GE(victim, 0);
  EXPECT_EQ(calls[victim], 0) << "the retired watch's handler ran";
  EXPECT_EQ(freshCalls, 0) << "the new watch ran on the old descriptor's readiness";

  // The new descriptor is readable on its own account: the next batch has it.
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(freshCalls, 1);
  EXPECT_EQ(calls[1 - victim], 1);
}

// The end-of-turn work runs once, after the whole batch; a failure of one
// event is reported once it has unwound, and the batch goes on.
TEST_F(EventLoopTest, EndOfTurnWorkRunsOnceAfterTheWholeBatch) {
  std::vector<std::string> log;
  LogFailures(log, "failure: ");
  Signal failing, quiet;
  WatchHandle a = loop_.Watch(failing.Fd(), EPOLLIN, [&](std::uint32_t) {
    failing.Consume();
    log.push_back("failing");
    throw std::runtime_error("boom");
  });
  WatchHandle b = loop_.Watch(quiet.Fd(), EPOLLIN, [&](std::uint32_t) {
    quiet.Consume();
    log.push_back("quiet");
  });
  {
    LoopHook hook = loop_.AtEndOfTurn([&] {
      log.push_back("turn");
      throw std::runtime_error("late");
    });
    failing.Raise();
    quiet.Raise();
    EXPECT_EQ(loop_.RunOnce(1000), 2);
    // The batch's order is the kernel's; each event keeps its own sequence.
    std::vector<std::string> expected = log.front() == "quiet"
                                            ? std::vector<std::string>{"quiet", "failing", "failure: boom"}
                                            : std::vector<std::string>{"failing", "failure: boom", "quiet"};
    expected.insert(expected.end(), {"turn", "failure: late"});
    EXPECT_EQ(log, expected);
  }

  // A hook whose handle is gone no longer runs.
  log.clear();
  quiet.Raise();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(log, std::vector<std::string>{"quiet"});
}

// Work done outside any batch (start-up, a test's own steps) ends its turn
// when asked; inside a batch, the request waits for the batch's end.
TEST_F(EventLoopTest, EndTurnWaitsForTheOutermostBatch) {
  std::vector<std::string> log;
  LoopHook hook = loop_.AtEndOfTurn([&] { log.push_back("turn"); });
  loop_.EndTurn();
  EXPECT_EQ(log, std::vector<std::string>{"turn"});

  Signal signal;
  WatchHandle watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) {
    signal.Consume();
    loop_.EndTurn();
    log.push_back("event");
  });
  signal.Raise();
  log.clear();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"event", "turn"}));
}

TEST_F(EventLoopTest, WithoutSinkFailureLeavesRunOnce) {
  Signal signal;
  WatchHandle watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) {
    signal.Consume();
    throw std::runtime_error("boom");
  });
  signal.Raise();

  EXPECT_THROW(loop_.RunOnce(1000), std::runtime_error);

  // The loop is usable afterwards, nested batches included: the failed
  // handler's watch is gone, and no trace of it is left behind.
  watch.Reset();
  int nested = -1;
  watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) {
    signal.Consume();
    nested = loop_.RunOnce(0);
  });
  signal.Raise();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(nested, 0);
}

// A task runs once per request, as an event of the next turn: requests
// before it runs are one run, a request from its own run is a run in the
// turn after, and a task that is destroyed runs no more.
TEST_F(EventLoopTest, TaskRunsOnceInTheNextTurnPerRequest) {
  int runs = 0;
  bool again = false;
  std::unique_ptr<LoopTask> task;
  task = std::make_unique<LoopTask>(loop_, [&] {
    ++runs;
    if (std::exchange(again, false)) task->Request();
  });
  task->Request();
  task->Request();
  EXPECT_EQ(runs, 0) << "a task runs from the loop, not from Request";
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop_.RunOnce(0), 0) << "two requests made one run";

  again = true;
  task->Request();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(loop_.RunOnce(1000), 1) << "the request from its own run";
  EXPECT_EQ(runs, 3);

  task->Request();
  task.reset();
  EXPECT_EQ(loop_.RunOnce(0), 1) << "the wake-up still comes";
  EXPECT_EQ(runs, 3) << "a destroyed task ran";
}

// Hazard: a handler that runs a loop of its own (a modal box) dispatches the
// batch's other descriptors there; the outer batch must then stop instead of
// dispatching their stale entries a second time. The nested loop never
// dispatches the handler that runs it, and the turn ends only once.
TEST_F(EventLoopTest, NestedDispatchAbandonsTheOuterBatch) {
  constexpr int kCount = 3;
  std::array<Signal, kCount> signals;
  std::array<WatchHandle, kCount> watches;
  std::array<int, kCount> calls{};
  int outer = -1;
  int turns = 0;
  int turnsInsideNested = -1;
  LoopHook hook = loop_.AtEndOfTurn([&] { ++turns; });
  for (int i = 0; i < kCount; ++i) {
    watches[i] = loop_.Watch(signals[i].Fd(), EPOLLIN, [&, i](std::uint32_t) {
      if (outer < 0) {
        outer = i;
        EXPECT_EQ(loop_.RunOnce(0), kCount - 1) << "the nested batch dispatched its own caller";
        turnsInsideNested = turns;
        return;
      }
      ++calls[i];
      signals[i].Consume();
    });
    signals[i].Raise();
  }

  EXPECT_EQ(loop_.RunOnce(1000), 1);
  ASSERT_GE(outer, 0);
  EXPECT_EQ(turnsInsideNested, 0) << "a nested batch ended the turn";
  EXPECT_EQ(turns, 1);
  std::array<int, kCount> expected{1, 1, 1};
  expected[static_cast<std::size_t>(outer)] = 0;
  EXPECT_EQ(calls, expected);

  // The caller's descriptor is watched again once the nested batch is over.
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(calls, (std::array<int, kCount>{1, 1, 1}));
}

TEST_F(EventLoopTest, QuitLeavesRunAndSkipsTheRestOfTheBatch) {
  std::array<Signal, 2> signals;
  std::array<WatchHandle, 2> watches;
  int calls = 0;
  for (int i = 0; i < 2; ++i) {
    watches[i] = loop_.Watch(signals[i].Fd(), EPOLLIN, [&, i](std::uint32_t) {
      ++calls;
      signals[i].Consume();
      loop_.Quit();
    });
    signals[i].Raise();
  }

  loop_.Run();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(loop_.Quitting());
}

}  // namespace
