// Latency percentiles and per-sender delivery counts decide the reported
// figures and the senders' windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "Gate.h"
#include "Histogram.h"
#include "Samples.h"

namespace {

// Records 1,000 to 100,000,000 ns in even steps, so the percentile q lies near q times 100 ms.
// Percentiles may be off by 3 percent, but the maximum must be exact.
TEST(Histogram, PercentilesOfAUniformSpreadAreWithinThreePercent) {
  Histogram histogram;
  for (std::int64_t ns = 1; ns <= 100000; ++ns) histogram.Record(ns * 1000);
  EXPECT_EQ(histogram.Count(), 100000u);
  EXPECT_NEAR(static_cast<double>(histogram.Percentile(0.50)), 50e6, 50e6 * 0.03);
  EXPECT_NEAR(static_cast<double>(histogram.Percentile(0.99)), 99e6, 99e6 * 0.03);
  EXPECT_EQ(histogram.Max(), 100000 * 1000);
}

// Of 1000 samples the slowest 5 hold ranks 996 to 1000: the 0.99 percentile is rank 990 and still
// fast, 0.999 is rank 999 and slow.
TEST(Histogram, RareSlowSampleShowsOnlyAboveItsShare) {
  Histogram histogram;
  for (int i = 0; i < 995; ++i) histogram.Record(100);
  for (int i = 0; i < 5; ++i) histogram.Record(1'000'000);
  EXPECT_NEAR(static_cast<double>(histogram.Percentile(0.99)), 100, 3);
  EXPECT_NEAR(static_cast<double>(histogram.Percentile(0.999)), 1e6, 1e6 * 0.03);
}

TEST(Histogram, EmptyGivesZeroAndMergeAddsCounts) {
  Histogram a, b;
  EXPECT_EQ(a.Percentile(0.99), 0);
  a.Record(10);
  b.Record(20);
  b.Record(-5);  // a clock read out of order counts as zero, not as garbage
  // The merged samples are 0, 10 and 20, so the lowest percentile shows the clamped one.
  a.Merge(b);
  EXPECT_EQ(a.Count(), 3u);
  EXPECT_EQ(a.Percentile(0.01), 0);
  EXPECT_EQ(a.Max(), 20);
}

// The expected value is the sample at rank q times n, rounded up and at least 1: 0.75 of 4 samples
// is rank 3. No samples give 0.
TEST(NearestRank, PicksTheSampleAtTheRankOfQInAnyOrder) {
  std::vector<std::int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  // A fixed seed gives the same shuffle on each run.
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
  const struct {
    std::vector<std::int64_t> samples;
    double q;
    std::int64_t expected;
  } cases[] = {
      {hundred, 0.50, 50},
      {hundred, 0.90, 90},
      {hundred, 0.99, 99},
      {hundred, 1.00, 100},
      {hundred, 0.07, 7},  // 0.07 × 100 is a hair above 7 in floating point
      {hundred, 0.001, 1},
      {hundred, 0.0, 1},
      {{3, 1, 4, 2}, 0.50, 2},  // of an even count, the lower middle
      {{3, 1, 4, 2}, 0.75, 3},
      {{9}, 0.99, 9},
      {{}, 0.50, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NearestRank(c.samples, c.q), c.expected) << "q=" << c.q << " of " << c.samples.size();
}

// The gate is open while sent minus delivered is below the window: 7 - 0 passes, 8 - 0 does not,
// and after one delivery 8 - 1 passes again.
TEST(Gate, WindowClosesAtItsSizeAndOpensWithDeliveries) {
  Gate gate;
  EXPECT_TRUE(gate.Open(7, 8, false));
  EXPECT_FALSE(gate.Open(8, 8, false));
  gate.Deliver(1);
  EXPECT_TRUE(gate.Open(8, 8, false));
  EXPECT_EQ(gate.Delivered(), 1u);
}

// Counts stay in the batch, invisible to the gates, until Flush adds them by sender index and
// empties the batch.
TEST(DeliveryBatch, CountsReachTheirOwnSendersOnFlush) {
  std::vector<Gate> gates(3);
  DeliveryBatch batch;
  batch.Count(2);
  batch.Count(0);
  batch.Count(2);
  EXPECT_EQ(DeliveredThrough(gates), 0u);
  batch.Flush(gates);
  EXPECT_EQ(gates[0].Delivered(), 1u);
  EXPECT_EQ(gates[1].Delivered(), 0u);
  EXPECT_EQ(gates[2].Delivered(), 2u);
  batch.Flush(gates);  // nothing counted twice
  EXPECT_EQ(DeliveredThrough(gates), 3u);
}

}  // namespace
