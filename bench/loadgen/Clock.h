#pragma once

#include <time.h>

#include <cstdint>

// Monotonic nanoseconds: the clock that a sender's stamp and a receiver's
// arrival time share, whichever threads they run on.
inline std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;
