#include "relay/SenderFlow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

constexpr std::size_t kTiB = std::size_t{1} << 40;

struct RefillCase {
  const char* name;
  std::size_t perSecond;
  std::size_t burst;
  std::int64_t allowance;
  std::uint64_t elapsedMs;
  std::int64_t refilled;
};

void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.name; }

class SenderFlowRefill : public testing::TestWithParam<RefillCase> {};

// The allowance grows with the time passed at the rate, up to the burst,
// whatever the rate and however long the sender was not served.
TEST_P(SenderFlowRefill, GrowsAtTheRateUpToTheBurst) {
  const RefillCase& c = GetParam();
  TSenderFlow flow;
  flow.allowance = c.allowance;
  flow.refilledAt = 5000;
  flow.Refill(5000 + c.elapsedMs, c.perSecond, c.burst);
  EXPECT_EQ(flow.allowance, c.refilled);
  EXPECT_EQ(flow.refilledAt, 5000 + c.elapsedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderFlowRefill,
    testing::Values(RefillCase{"PartOfASecond", 1000, 10000, -200, 500, 300},
                    RefillCase{"UpToTheBurst", 1000, 10000, 9000, 5000, 10000},
                    RefillCase{"NothingInNoTime", 1000, 10000, -200, 0, -200},
                    RefillCase{"ASlowRateRoundsDown", 3, 10000, 0, 999, 2},
                    // 2^24 ms at 2^40 bytes a second is 2^64 thousandths of a byte.
                    RefillCase{"HighestRateAfterHours", kTiB, kTiB, -100, std::uint64_t{1} << 24, kTiB},
                    RefillCase{"HighestRateAfterADay", kTiB, 1 << 20, -(std::int64_t{1} << 32), 86400000, 1 << 20},
                    RefillCase{"HighestRateInAMillisecond", kTiB, kTiB, -static_cast<std::int64_t>(kTiB), 1,
                               -static_cast<std::int64_t>(kTiB) + static_cast<std::int64_t>(kTiB / 1000)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
