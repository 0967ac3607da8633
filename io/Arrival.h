#pragma once

#include <cstdint>

#include "io/PeerAddress.h"

// Where an accepted transport came from and when: the listener that took
// it, the peer, and its place in the order of accepts.
struct TArrival {
  int listener = 0;
  TPeerAddress peer;
  std::uint64_t order = 0;
};
