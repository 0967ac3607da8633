/*
 * Turns the shell's options into the settings of a Redis-backed log and hands the packet server a
 * factory that makes a router over that log. The router comes into being only when the server
 * calls the factory, so a bare pointer to it is kept here for the readiness check and the figures.
 * Until then the node counts as not joined and its figures show no users.
 */
#include "shell/ClusterMembership.h"

#include <unistd.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "shell/_fmMain.h"
#include "tls/TlsError.h"

namespace {

// The host name and the chat port: what tells the nodes of one machine
// apart, and the machines.
std::string DefaultName(const ShellOptions& options) {
  std::array<char, 256> host{};
  // One byte less than the array is offered, so the last stays NUL and a host name cut short still
  // ends.
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const std::string name = host[0] ? std::string(host.data()) : std::string("node");
  return name + ":" + std::to_string(options.port.value_or(TfmMain::kPort));
}

}  // namespace

std::unique_ptr<TClusterMembership> TClusterMembership::FromOptions(EventLoop& loop, const ShellOptions& options) {
  if (!options.cluster) return nullptr;
  TClusterSettings settings;
  settings.redis = *options.cluster;
  settings.cluster = options.clusterName;
  settings.node = options.nodeName.value_or(DefaultName(options));
  settings.ttlMs = options.clusterTtlMs;
  settings.keepMs = options.clusterKeepMs;
  if (options.clusterCaFile) settings.tls.caFile = *options.clusterCaFile;
  // A relay's text is its packet's lines, each ended by CR LF: at most
  // twice the largest packet.
  settings.limits.maxTextBytes = 2 * options.limits.maxRecvBuffer + 16;
  settings.limits.maxUserIDBytes = options.limits.maxUserIDLength;
  // Copied out first, because settings is moved into the log in the expression that also needs the
  // name.
  const std::string name = settings.node;
  try {
    return std::make_unique<TClusterMembership>(std::make_unique<TRedisClusterLog>(loop, std::move(settings)), name);
  } catch (const ETlsError& error) {
    throw ConfigError(std::string("--cluster-ca: ") + error.what());
  } catch (const std::invalid_argument& error) {
    throw UsageError(std::string("--cluster: ") + error.what());
  }
}

TClusterMembership::TClusterMembership(std::unique_ptr<TRedisClusterLog> log, std::string name)
    : log_(std::move(log)), name_(std::move(name)) {}

TEasyServerSocket::RouterFactory TClusterMembership::Routing() {
  // The factory holds this object's address, so the object must still exist when the packet server
  // calls it.
  return [this](TServerSocket& server, const TServerLimits& limits, TRelayCounters& counters) {
    auto router = std::make_unique<TClusterRouter>(server, limits, counters, *log_);
    // The caller gets the ownership. The pointer is not cleared when the router goes, so Joined
    // and Figures may be asked only while the router lives.
    router_ = router.get();
    return std::unique_ptr<TRouter>(std::move(router));
  };
}

bool TClusterMembership::Joined() const { return router_ && router_->Joined() && log_->Joined(); }

TClusterFigures TClusterMembership::Figures() const {
  const TRedisClusterLog::TCounters counters = log_->Counters();
  TClusterFigures figures;
  figures.node = name_;
  figures.joined = Joined();
  figures.nodes = counters.nodes;
  figures.nodesGone = counters.nodesGone;
  figures.users = router_ ? router_->Directory().ActiveCount() : 0;
  figures.entriesApplied = counters.entriesApplied;
  figures.entriesRefused = counters.entriesRefused;
  figures.duplicatesDropped = counters.duplicatesDropped;
  // The cast comes before the division to keep the fraction: 1500 ms gives 1.5, not 1.
  figures.lagSeconds = static_cast<double>(counters.streamLagMs) / 1000;
  figures.appendsWaiting = counters.appendsWaiting;
  figures.reconnects = counters.reconnects;
  figures.joins = counters.joins;
  figures.heldSeconds = static_cast<double>(counters.heldMs) / 1000;
  return figures;
}
