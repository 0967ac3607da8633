#pragma once

#include <cstdint>
#include <functional>
#include <random>

// The delays between attempts to reach a server: capped exponential with
// full jitter. The n-th delay in a row is drawn evenly from
// [0, min(cap, first * 2^(n-1))], so that nodes that lost the same server at
// the same moment do not come back at the same moment.
class TRedisBackoff {
 public:
  // A number drawn evenly from [0, upTo].
  using Random = std::function<std::uint32_t(std::uint32_t upTo)>;

  // Without a random source of its own it draws from a seeded engine.
  TRedisBackoff(std::uint32_t firstMs, std::uint32_t capMs, Random random = nullptr);

  std::uint32_t Next();
  // After a connection that worked: the next delay is a first one again.
  void Reset() { attempts_ = 0; }

 private:
  std::uint32_t Ceiling() const;

  std::uint32_t firstMs_;
  std::uint32_t capMs_;
  Random random_;
  std::mt19937 engine_;
  std::uint32_t attempts_ = 0;
};
