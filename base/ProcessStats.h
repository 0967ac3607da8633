#pragma once

#include <cstdint>
#include <optional>

// What the kernel says of this process, for its metrics.
struct TProcessStats {
  double cpuSeconds = 0;  // user and system time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t maxDescriptors = 0;
  // Since the Unix epoch.
  double startTimeSeconds = 0;
};

// Read from /proc; nothing when it cannot be read.
std::optional<TProcessStats> ReadProcessStats();
