#pragma once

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

// The server's metrics in the Prometheus text format: its connections,
// users, traffic, closes by cause, queues, pauses and loop turns, and the
// process's CPU time, memory and descriptors. Counts that are not kept as
// they change (connections by listener, bytes queued) walk the connection
// list once. With accounts on (a verifier), the login checks too.
std::string ServerMetrics(const TEasyServerSocket& server, const EventLoop& loop,
                          const std::vector<TListenerLabel>& listeners, const TLoginVerifier* verifier);
