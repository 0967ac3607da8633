#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "relay/Router.h"

class TEasySocketInfo;

// A relay held back for its recipients, as it was parsed: asking again
// whether it may go costs no second parse of its packet.
struct THeldRelay {
  TRoute route;
  std::string userID;
  std::size_t bytes;
};

// How one connection's input is paced (TSenderPacing): its allowance for
// flood throttling, and whether it waits, unread, and for what.
struct TSenderFlow {
  // Bytes the sender may still send at once; below zero it is in debt.
  std::int64_t allowance = 0;
  std::uint64_t refilledAt = 0;
  // When the sender was first throttled without a break since, if it was.
  std::uint64_t throttledSince = 0;
  bool throttled = false;

  // Waiting for a time: throttled, or held for its recipients' polls
  // (then the record is on the list of held senders too).
  bool paused = false;
  std::multimap<std::uint64_t, TEasySocketInfo*>::iterator pausedUntil;
  // The relay that the first packet waiting here was held for.
  std::unique_ptr<THeldRelay> heldRelay;

  void Refill(std::uint64_t now, std::size_t perSecond, std::size_t burst) {
    const std::uint64_t elapsed = now - refilledAt;
    refilledAt = now;
    const auto full = static_cast<std::int64_t>(burst);
    // Once the time to refill in full has passed, the allowance is full; a
    // longer time at a high rate would not fit the product in 64 bits.
    if (allowance >= full || elapsed > static_cast<std::uint64_t>(full - allowance) * 1000 / perSecond) {
      allowance = full;
      return;
    }
    allowance += static_cast<std::int64_t>(elapsed * perSecond / 1000);
  }
  // When a sender in debt has paid it off.
  std::uint64_t PaidOffAt(std::size_t perSecond) const {
    const auto debt = static_cast<std::uint64_t>(-allowance);
    return refilledAt + (debt * 1000 + perSecond - 1) / perSecond;
  }
};
