#pragma once

#include <memory>
#include <string>

#include "cluster/ClusterRouter.h"
#include "cluster/RedisClusterLog.h"
#include "loop/EventLoop.h"
#include "ops/ServerMetrics.h"
#include "ops/ShellOptions.h"
#include "relay/EasyServerSocket.h"

// A node's part in a cluster, when the options name one: the shared order
// on Redis, and the router over it that the form's packet server routes
// through. Made before the form and gone after it, since the router it
// makes uses its order.
class TClusterMembership {
 public:
  // Nothing without --cluster. ConfigError for a CA file that does not
  // load.
  static std::unique_ptr<TClusterMembership> FromOptions(EventLoop& loop, const ShellOptions& options);

  TClusterMembership(std::unique_ptr<TRedisClusterLog> log, std::string name);
  TClusterMembership(const TClusterMembership&) = delete;
  TClusterMembership& operator=(const TClusterMembership&) = delete;

  // Makes the router, once: the packet server's.
  TEasyServerSocket::RouterFactory Routing();
  // In the cluster, and so ready to serve clients.
  bool Joined() const;
  TClusterFigures Figures() const;
  const std::string& Name() const { return name_; }

 private:
  std::unique_ptr<TRedisClusterLog> log_;
  TClusterRouter* router_ = nullptr;
  std::string name_;
};
