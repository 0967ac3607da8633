#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io/Transport.h"

// Why an accepted connection was closed at once, before anything else.
enum class TRefusal {
  MaxClients,    // the server had as many as it takes, none it could drop
  AddressShare,  // the peer's address had its share of them
  Rate,          // the listener's admission refused it (too many, too fast)
};

constexpr std::size_t kRefusalCount = static_cast<std::size_t>(TRefusal::Rate) + 1;

// What a log line and a metric call the refusal: "max clients", ...
const char* RefusalName(TRefusal refusal);

// Running totals of a server's connections since it was made, for its
// metrics. The loop's one thread updates and reads them.
struct TSocketCounters {
  struct Listener {
    std::uint64_t accepted = 0;
    // Closed at once, by TRefusal.
    std::array<std::uint64_t, kRefusalCount> refused{};
    // Its handshakes and connections closed to make room for a newcomer.
    std::uint64_t evicted = 0;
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
