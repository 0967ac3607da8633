#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/Transport.h"

// Running totals of a server's connections since it was made, for its
// metrics. The loop's one thread updates and reads them.
struct TSocketCounters {
  struct Listener {
    std::uint64_t accepted = 0;
    // Closed at once for the connection limit.
    std::uint64_t refused = 0;
    // Accepting paused for want of descriptors.
    std::uint64_t acceptPauses = 0;
  };
  // By listener number; an entry outlives its listener, so that a listener
  // opened again counts on.
  std::vector<Listener> listeners;
  // Bytes of the packet stream read and written (a WebSocket's framing not
  // included).
  std::uint64_t receivedBytes = 0;
  std::uint64_t sentBytes = 0;
  // Connections closed, by TCloseCause.
  std::array<std::uint64_t, kCloseCauseCount> closes{};
};
