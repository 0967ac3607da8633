#pragma once

#include <cstdint>

// Running totals of the packet server's work since it was made, for its
// metrics. The loop's one thread updates and reads them.
struct TRelayCounters {
  // Packets handled, polls included.
  std::uint64_t packetsReceived = 0;
  std::uint64_t polls = 0;
  // Packets the server sent: queued for one record, or broadcast (into
  // the broadcast log, for all or all but the sender).
  std::uint64_t directSends = 0;
  std::uint64_t broadcasts = 0;
  // The recipients those packets reached, one per queue.
  std::uint64_t deliveries = 0;
  // Senders paused: in debt to their allowance, or held for a recipient's
  // full queue.
  std::uint64_t throttledPauses = 0;
  std::uint64_t heldPauses = 0;
  // Relays dropped because their sender had not logged in (with accounts).
  std::uint64_t strangerRelays = 0;
};
