/*
 * Sorts durations into buckets that widen with the value, so a percentile is one walk over fixed
 * counters. Record and Merge keep count_ equal to the buckets' sum, from which Percentile takes
 * its rank. The exact maximum is kept apart.
 */
#include "Histogram.h"

#include <algorithm>
#include <cmath>

int Histogram::BucketOf(std::uint64_t value) {
  if (value < static_cast<std::uint64_t>(kSub)) return static_cast<int>(value);
  const int msb = 63 - __builtin_clzll(value);
  const int shift = msb - kSubBits;
  const int top = static_cast<int>(value >> shift);  // kSub .. 2*kSub-1
  // For 100, msb is 6, shift 1 and top 50, giving bucket 82, which holds 100 and 101.
  return kSub * (shift + 1) + (top - kSub);
}

std::int64_t Histogram::MidpointOf(int bucket) {
  if (bucket < kSub) return bucket;
  const int shift = bucket / kSub - 1;
  const std::int64_t low = static_cast<std::int64_t>(bucket % kSub + kSub) << shift;
  return low + ((std::int64_t{1} << shift) >> 1);
}

void Histogram::Record(std::int64_t ns) {
  const std::uint64_t value = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  ++buckets_[static_cast<std::size_t>(BucketOf(value))];
  ++count_;
  max_ = std::max(max_, static_cast<std::int64_t>(value));
}

void Histogram::Merge(const Histogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::int64_t Histogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(
      std::max(1.0, std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[static_cast<std::size_t>(i)];
    // A midpoint can exceed every sample: a lone 100 has midpoint 101, so max_ caps it.
    if (seen >= rank) return std::min(MidpointOf(i), max_);
  }
  return max_;
}
