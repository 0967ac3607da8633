/*
 * Builds a cluster's fixed key names once, the prefix first because the others start with it, and
 * forms a node's key at each call.
 */
#include "cluster/ClusterKeys.h"

#include <stdexcept>

#include "cluster/ClusterEntry.h"

TClusterKeys::TClusterKeys(std::string_view cluster) {
  if (cluster.empty()) throw std::invalid_argument("cluster: an empty cluster name");
  if (cluster.find_first_of("{}") != std::string_view::npos)
    throw std::invalid_argument("cluster: a brace in the cluster name");
  prefix_.append("{").append(cluster).append("}:");
  stream_ = prefix_ + "stream";
  directory_ = prefix_ + "directory";
  sessions_ = prefix_ + "sessions";
}

// Node 31 of cluster chat gives {chat}:node:000000000000001f.
std::string TClusterKeys::Node(std::uint64_t node) const { return prefix_ + "node:" + ClusterNodeText(node); }
