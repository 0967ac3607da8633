#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class EventLoop;
class TEasyServerSocket;
class TLoginVerifier;

// How the metrics name one of the packet server's listeners.
struct TListenerLabel {
  int listener = 0;
  std::string_view name;       // "chat", "web"
  std::string_view transport;  // "tcp", "websocket"
};

// A node's figures of its cluster, as its metrics show them.
struct TClusterFigures {
  std::string node;  // this node's name
  bool joined = false;
  std::uint64_t nodes = 0;      // up now, this one included
  std::uint64_t nodesGone = 0;  // declared gone since
  std::uint64_t users = 0;      // logged in on every node
  std::uint64_t entriesApplied = 0;
  std::uint64_t entriesRefused = 0;
  std::uint64_t duplicatesDropped = 0;
  // Behind the stream: the age of the last entry read when it was read.
  double lagSeconds = 0;
  std::uint64_t appendsWaiting = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t joins = 0;
  // Time the node could not append (Redis out of reach, or not joined).
  double heldSeconds = 0;
};

// The server's metrics in the Prometheus text format: its connections,
// users, traffic, closes by cause, queues, pauses and loop turns, and the
// process's CPU time, memory and descriptors. Counts that are not kept as
// they change (connections by listener, bytes queued) walk the connection
// list once. With accounts on (a verifier), the login checks too.
// With a cluster (figures), its state too.
std::string ServerMetrics(const TEasyServerSocket& server, const EventLoop& loop,
                          const std::vector<TListenerLabel>& listeners, const TLoginVerifier* verifier,
                          const TClusterFigures* cluster = nullptr);
