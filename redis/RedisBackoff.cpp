#include "redis/RedisBackoff.h"

#include <algorithm>

TRedisBackoff::TRedisBackoff(std::uint32_t firstMs, std::uint32_t capMs, Random random)
    : firstMs_(firstMs), capMs_(capMs), random_(std::move(random)), engine_(std::random_device{}()) {}

std::uint32_t TRedisBackoff::Ceiling() const {
  // After 32 doublings any first delay but 0 is past any cap; 64 bits hold it.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(capMs_, std::uint64_t{firstMs_} << attempts_));
}

std::uint32_t TRedisBackoff::Next() {
  const std::uint32_t ceiling = Ceiling();
  if (attempts_ < 32) ++attempts_;
  if (random_) return std::min(random_(ceiling), ceiling);
  return std::uniform_int_distribution<std::uint32_t>(0, ceiling)(engine_);
}
