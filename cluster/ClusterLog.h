#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterEntry.h"

// The cluster's shared order of entries, as one node sees it: what the node
// appends joins one order with every other node's appends, and every entry
// of that order comes back to every node, its own included, in that order.
// The Redis stream is the real one; tests use one in memory.
class TClusterLog {
 public:
  struct TEvents {
    // The node is in: the directory as of the position that reading starts
    // from. Entries follow from there.
    std::function<void(TClusterDirectory directory)> joined;
    // The next entry of the order.
    std::function<void(const TClusterEntry& entry)> entry;
    // The node is out of the cluster (declared gone, or its place in the
    // order lost): its sessions are gone everywhere else. It joins again,
    // as a new node, by itself.
    std::function<void(const std::string& why)> lost;
  };

  virtual ~TClusterLog() = default;

  virtual void Start(TEvents events) = 0;
  // This node's id in the entries it writes; new at every join.
  virtual std::uint64_t Node() const = 0;
  // Whether appends go out now. While not, they wait in order, and the
  // router holds relays back so that they cannot pile up.
  virtual bool Writable() const = 0;
  virtual void Append(TClusterEntry entry) = 0;
};
