#pragma once

#include <cstdint>

#include "base/Tick.h"

// The 32-bit tick extended to 64 bits, for pacing and rates: it never
// wraps. Each reading must come within 49 days of the one before, which a
// server that reads it on every packet or login always does.
class TTickClock {
 public:
  std::uint64_t Now() {
    const std::uint32_t tick = Tick::Now();
    if (!started_) {
      started_ = true;
      now_ = tick;
    } else {
      now_ += static_cast<std::uint32_t>(tick - last_);
    }
    last_ = tick;
    return now_;
  }

 private:
  std::uint32_t last_ = 0;
  std::uint64_t now_ = 0;
  bool started_ = false;
};
