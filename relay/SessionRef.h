#pragma once

#include <cstdint>

// Names a session by value, wherever it is: the node that holds it and the
// order in which that node accepted its connection. A single node is
// kLocalNode; a node of a cluster goes by its id, which is never 0.
struct TSessionRef {
  static constexpr std::uint64_t kLocalNode = 0;

  std::uint64_t node = kLocalNode;
  std::uint64_t connectionOrder = 0;

  bool operator==(const TSessionRef&) const = default;
};
