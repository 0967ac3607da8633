#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loop/LoopTimer.h"
#include "loop/Timer.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIntervalMs = 40;
constexpr auto kInterval = std::chrono::milliseconds(kIntervalMs);

class TimerTest : public testing::Test {
 protected:
  // Keeps the thread busy, without stepping the loop, for ten and a half
  // intervals from started: the next regular tick is then half an interval
  // away, so a few immediate steps afterwards can only see the missed ones.
  void BusyForTenIntervals(Clock::time_point started) {
    std::this_thread::sleep_until(started + 10 * kInterval + kInterval / 2);
  }

  // Steps the loop a few times without waiting; returns the events dispatched.
  int StepsWithoutWaiting() {
    int events = 0;
    for (int i = 0; i < 5; ++i) events += loop_.RunOnce(0);
    return events;
  }

  support::DescriptorLeakCheck leaks_;
  EventLoop loop_;
};

TEST_F(TimerTest, LoopTimerRunsOnceAfterABusyStretch) {
  int ticks = 0;
  LoopTimer timer(loop_, [&] { ++ticks; });
  const auto started = Clock::now();
  timer.Start(kIntervalMs, true);
  BusyForTenIntervals(started);

  EXPECT_EQ(StepsWithoutWaiting(), 1);
  EXPECT_EQ(ticks, 1);
  // It keeps ticking afterwards.
  EXPECT_TRUE(support::PumpUntil(loop_, [&] { return ticks >= 2; }));
}

TEST_F(TimerTest, TimerComponentRunsOnceAfterABusyStretch) {
  int ticks = 0;
  TTimer timer(loop_);
  timer.OnTimer = [&](TTimer&) { ++ticks; };
  const auto started = Clock::now();
  timer.SetInterval(kIntervalMs);
  BusyForTenIntervals(started);

  EXPECT_EQ(StepsWithoutWaiting(), 1);
  EXPECT_EQ(ticks, 1);
}

TEST_F(TimerTest, OneShotLoopTimerFiresOnce) {
  int ticks = 0;
  LoopTimer timer(loop_, [&] { ++ticks; });
  timer.Start(1, false);
  EXPECT_TRUE(timer.Running());

  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return ticks == 1; }));
  EXPECT_FALSE(timer.Running());
  support::PumpFor(loop_, 3 * kInterval);
  EXPECT_EQ(ticks, 1);
}

// A tick that a loop inside the handler (an open error box) delivers does
// not run the handler inside itself; it runs once after the handler returns.
TEST_F(TimerTest, TickDueInsideTheHandlerRunsAfterIt) {
  TTimer timer(loop_);
  int ticks = 0;
  int depth = 0;
  int deepest = 0;
  timer.OnTimer = [&](TTimer&) {
    ++ticks;
    deepest = std::max(deepest, ++depth);
    if (ticks == 1) {
      std::this_thread::sleep_for(3 * kInterval);
      loop_.RunOnce(0);
      EXPECT_EQ(ticks, 1) << "the tick ran inside its own handler";
    }
    --depth;
  };
  timer.SetInterval(kIntervalMs);

  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return ticks >= 2; }));
  timer.SetEnabled(false);
  EXPECT_EQ(deepest, 1);
}

TEST_F(TimerTest, DisabledTimerDoesNotTick) {
  TTimer timer(loop_);
  int ticks = 0;
  timer.OnTimer = [&](TTimer&) { ++ticks; };
  timer.SetInterval(kIntervalMs);
  timer.SetEnabled(false);

  support::PumpFor(loop_, 3 * kInterval);
  EXPECT_EQ(ticks, 0);

  timer.SetEnabled(true);
  EXPECT_TRUE(support::PumpUntil(loop_, [&] { return ticks == 1; }));
}

}  // namespace
