#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterDirectory.h"

// Redis's copy of the directory and the stream position, taken together in
// one step by the snapshot script, so that a node that joins starts from
// the directory as of lastID and reads the stream after it.
struct TClusterSnapshot {
  // The stream's last entry, "0-0" when it has none.
  std::string lastID = "0-0";
  std::uint64_t claims = 0;
  std::uint64_t activations = 0;
  std::vector<TClusterSession> sessions;  // in no particular order
  std::vector<TClusterNode> nodes;

  // The snapshot script's reply, one array of strings:
  //   lastID, claims, activations,
  //   the number of sessions S, then for each
  //     node, connection order, user ID, user name, state (w, a or d),
  //     claim order, active order (0 for never),
  //   the number of nodes N, then for each
  //     node, name, gone (0 or 1).
  // Node ids as entries write them, numbers in decimal. Throws
  // std::invalid_argument for anything else.
  static TClusterSnapshot Parse(std::span<const std::string_view> reply);
};
