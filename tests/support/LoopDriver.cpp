/*
 * Steps an event loop from the test itself until a condition holds or a span is over. Both
 * functions fix a deadline on the steady clock, then pass RunOnce the slice or the time left,
 * whichever is smaller.
 */
#include "tests/support/LoopDriver.h"

#include <algorithm>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough that a condition met by the test's own actions (a client's
// read between steps) is seen promptly.
constexpr int kSliceMs = 5;

// With 12 ms left this gives 5, with 3 ms left 3, and past the deadline 0.
int SliceUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kSliceMs));
}

}  // namespace

testing::AssertionResult PumpUntil(EventLoop& loop, const std::function<bool()>& done,
                                   std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int events = 0;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of 0.
  while (!done()) {
    if (Clock::now() >= deadline)
      return testing::AssertionFailure() << "condition not met within " << limit.count() << " ms ("
                                         << events << " events dispatched)";
    events += loop.RunOnce(SliceUntil(deadline));
  }
  return testing::AssertionSuccess();
}

int PumpFor(EventLoop& loop, std::chrono::milliseconds span) {
  const auto deadline = Clock::now() + span;
  int events = 0;
  while (Clock::now() < deadline) events += loop.RunOnce(SliceUntil(deadline));
  return events;
}

}  // namespace support
