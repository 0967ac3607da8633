#include "platform/EventLoop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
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

TEST_F(EventLoopTest, EndOfEventWorkRunsAfterEveryEvent) {
  std::vector<std::string> log;
  Signal first, second;
  WatchHandle a = loop_.Watch(first.Fd(), EPOLLIN, [&](std::uint32_t) {
    first.Consume();
    log.push_back("event");
  });
  WatchHandle b = loop_.Watch(second.Fd(), EPOLLIN, [&](std::uint32_t) {
    second.Consume();
    log.push_back("event");
  });
  {
    LoopHook hook = loop_.AtEndOfEvent([&] { log.push_back("end"); });
    first.Raise();
    second.Raise();
    EXPECT_EQ(loop_.RunOnce(1000), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"event", "end", "event", "end"}));
  }

  // A hook whose handle is gone no longer runs.
  log.clear();
  first.Raise();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(log, std::vector<std::string>{"event"});
}

// End-of-batch work runs once, after every event of the batch and its
// end-of-event work, and is followed by end-of-event work of its own; its
// failure is reported like an event's.
TEST_F(EventLoopTest, EndOfBatchWorkRunsOnceAfterTheWholeBatch) {
  std::vector<std::string> log;
  LogFailures(log, "failure: ");
  Signal first, second;
  WatchHandle a = loop_.Watch(first.Fd(), EPOLLIN, [&](std::uint32_t) {
    first.Consume();
    log.push_back("event");
  });
  WatchHandle b = loop_.Watch(second.Fd(), EPOLLIN, [&](std::uint32_t) {
    second.Consume();
    log.push_back("event");
  });
  LoopHook end = loop_.AtEndOfEvent([&] { log.push_back("end"); });
  {
    LoopHook batch = loop_.AtEndOfBatch([&] {
      log.push_back("batch");
      throw std::runtime_error("late");
    });
    first.Raise();
    second.Raise();
    EXPECT_EQ(loop_.RunOnce(1000), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"event", "end", "event", "end", "batch", "end", "failure: late"}));
  }

  log.clear();
  first.Raise();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"event", "end"})) << "a hook whose handle is gone ran";
}

// A failure of one event is reported after that event's end-of-event work,
// and the rest of the batch is still dispatched.
TEST_F(EventLoopTest, FailureIsReportedAfterTheEndOfEventWork) {
  std::vector<std::string> log;
  LogFailures(log, "failure: ");
  LoopHook hook = loop_.AtEndOfEvent([&] { log.push_back("end"); });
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
  failing.Raise();
  quiet.Raise();

  EXPECT_EQ(loop_.RunOnce(1000), 2);
  // The batch's order is the kernel's; each event keeps its own sequence.
  const std::vector<std::string> failingEvent{"failing", "end", "failure: boom"};
  const std::vector<std::string> quietEvent{"quiet", "end"};
  auto expected = log.front() == "quiet" ? quietEvent : failingEvent;
  const auto& next = log.front() == "quiet" ? failingEvent : quietEvent;
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(log, expected);
}

TEST_F(EventLoopTest, FailureOfEndOfEventWorkIsReportedToo) {
  std::vector<std::string> reports;
  LogFailures(reports, "");
  LoopHook hook = loop_.AtEndOfEvent([] { throw std::runtime_error("cleanup failed"); });
  Signal signal;
  WatchHandle watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) { signal.Consume(); });
  signal.Raise();

  EXPECT_EQ(loop_.RunOnce(1000), 1);
  EXPECT_EQ(reports, std::vector<std::string>{"cleanup failed"});
}

TEST_F(EventLoopTest, WithoutSinkFailureLeavesRunOnceAfterTheEndOfEventWork) {
  bool endRan = false;
  LoopHook hook = loop_.AtEndOfEvent([&] { endRan = true; });
  Signal signal;
  WatchHandle watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) {
    signal.Consume();
    throw std::runtime_error("boom");
  });
  signal.Raise();

  EXPECT_THROW(loop_.RunOnce(1000), std::runtime_error);
  EXPECT_TRUE(endRan);

  // The loop is usable afterwards.
  watch.Reset();
  watch = loop_.Watch(signal.Fd(), EPOLLIN, [&](std::uint32_t) { signal.Consume(); });
  signal.Raise();
  EXPECT_EQ(loop_.RunOnce(1000), 1);
}

// Hazard: a handler that runs a loop of its own (a modal box) dispatches the
// batch's other descriptors there; the outer batch must then stop instead of
// dispatching their stale entries a second time.
TEST_F(EventLoopTest, NestedDispatchAbandonsTheOuterBatch) {
  constexpr int kCount = 3;
  std::array<Signal, kCount> signals;
  std::array<WatchHandle, kCount> watches;
  std::array<int, kCount> calls{};
  bool nested = false;
  for (int i = 0; i < kCount; ++i) {
    watches[i] = loop_.Watch(signals[i].Fd(), EPOLLIN, [&, i](std::uint32_t) {
      if (!nested) {
        nested = true;
        EXPECT_EQ(loop_.RunOnce(0), kCount);
        return;
      }
      ++calls[i];
      signals[i].Consume();
    });
    signals[i].Raise();
  }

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
