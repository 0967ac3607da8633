/*
 * Checks retry delays by giving the backoff a random source whose draws are known. The ceiling
 * starts at the first delay, doubles with each draw and stops at the cap, and the source picks a
 * delay between zero and that ceiling. The table's cases each run their sequence twice with a
 * Reset between, so growth left over from the first run shows in the second. Two further tests
 * cover the top of the 32-bit range and the built-in random source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "redis/RedisBackoff.h"

namespace {

struct BackoffCase {
  const char* name;
  std::uint32_t firstMs;
  std::uint32_t capMs;
  // What the random source draws from [0, upTo].
  TRedisBackoff::Random random;
  std::vector<std::uint32_t> delays;
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

std::uint32_t Highest(std::uint32_t upTo) { return upTo; }
std::uint32_t Lowest(std::uint32_t) { return 0; }
std::uint32_t Half(std::uint32_t upTo) { return upTo / 2; }

std::vector<std::uint32_t> Draw(TRedisBackoff& backoff, std::size_t count) {
  std::vector<std::uint32_t> delays;
  for (std::size_t i = 0; i < count; ++i) delays.push_back(backoff.Next());
  return delays;
}

class RedisBackoffCase : public testing::TestWithParam<BackoffCase> {};

TEST_P(RedisBackoffCase, DrawsUpToADoublingCeilingThatStopsAtTheCap) {
  TRedisBackoff backoff(GetParam().firstMs, GetParam().capMs, GetParam().random);
  EXPECT_EQ(Draw(backoff, GetParam().delays.size()), GetParam().delays);
  backoff.Reset();
  EXPECT_EQ(Draw(backoff, GetParam().delays.size()), GetParam().delays) << "after Reset";
}

// With 100 and 1000 the ceilings run 100, 200, 400, 800, 1000, 1000, as 1600 is cut to the cap.
INSTANTIATE_TEST_SUITE_P(
    Delays, RedisBackoffCase,
    testing::Values(BackoffCase{"Highest", 100, 1000, Highest, {100, 200, 400, 800, 1000, 1000}},
                    BackoffCase{"Half", 100, 1000, Half, {50, 100, 200, 400, 500, 500}},
                    BackoffCase{"Lowest", 100, 1000, Lowest, {0, 0, 0}},
                    BackoffCase{"CapBelowFirst", 500, 300, Highest, {300, 300}},
                    // A random source that draws beyond its range is held to it.
                    BackoffCase{
                        "RandomOutOfRange", 10, 40, [](std::uint32_t upTo) { return upTo + 7; }, {10, 20, 40, 40}}),
    [](const testing::TestParamInfo<BackoffCase>& info) { return info.param.name; });

TEST(RedisBackoff, NeverOverflowsPastTheLargestCap) {
  TRedisBackoff backoff(3, UINT32_MAX, Highest);
  std::uint32_t last = 0;
  // The 31st ceiling is 3 * 2^30 = 3221225472; doubling it again no longer fits 32 bits. A wrapped
  // value would be smaller than the last delay and fail here.
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t delay = backoff.Next();
    ASSERT_GE(delay, last) << "attempt " << i;
    last = delay;
  }
  EXPECT_EQ(last, UINT32_MAX);
}

TEST(RedisBackoff, ItsOwnRandomStaysWithinTheCeiling) {
  TRedisBackoff backoff(100, 400);
  const std::vector<std::uint32_t> ceilings{100, 200, 400, 400, 400, 400};
  for (int round = 0; round < 50; ++round) {
    backoff.Reset();
    for (const std::uint32_t ceiling : ceilings) EXPECT_LE(backoff.Next(), ceiling);
  }
}

}  // namespace
