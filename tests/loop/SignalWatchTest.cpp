#include "loop/SignalWatch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "tests/support/LoopDriver.h"

namespace {

// A signal arrives as an ordinary event of the loop, never in the middle of
// whatever the thread is doing when it is raised.
TEST(SignalWatchTest, DeliversSignalsThroughTheLoop) {
  EventLoop loop;
  std::vector<int> received;
  SignalWatch watch(loop, {SIGUSR1, SIGUSR2}, [&](int signal) { received.push_back(signal); });

  raise(SIGUSR2);
  EXPECT_TRUE(received.empty());
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<int>{SIGUSR2});

  raise(SIGUSR1);
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return received.size() == 2; }));
  EXPECT_EQ(received.back(), SIGUSR1);
}

}  // namespace
