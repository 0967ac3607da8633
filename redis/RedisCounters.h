#pragma once

#include <cstdint>

// What a Redis connection has done since it was made, for a metrics page.
struct TRedisCounters {
  // Connections that became ready.
  std::uint64_t connects = 0;
  // Attempts made after a failure, each after its backoff.
  std::uint64_t reconnects = 0;
  // Connections and attempts that ended in failure.
  std::uint64_t failures = 0;
  // Commands queued for sending (AUTH and SELECT among them).
  std::uint64_t commands = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
};
