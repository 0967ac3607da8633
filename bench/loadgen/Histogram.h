#pragma once

#include <array>
#include <cstdint>

// Durations in nanoseconds, kept in log-linear buckets (32 per power of two,
// so a reported percentile is within about 3% of the true value). Cheap to
// record on a hot path and to merge across threads.
class Histogram {
 public:
  void Record(std::int64_t ns);
  void Merge(const Histogram& other);
  std::uint64_t Count() const { return count_; }
  // The value below which the fraction q (0..1] of the samples lie; 0 when empty.
  std::int64_t Percentile(double q) const;
  std::int64_t Max() const { return max_; }

 private:
  static constexpr int kSubBits = 5;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = kSub * 60;

  static int BucketOf(std::uint64_t value);
  static std::int64_t MidpointOf(int bucket);

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::int64_t max_ = 0;
};
