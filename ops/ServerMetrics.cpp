/*
 * Gathers the server's figures at the moment of the call and writes them as one Prometheus text.
 * ServerMetrics makes the writer and hands it to one helper per subject, each of which reads
 * counters through const references and appends its families. Nothing is stored between calls: the
 * totals are kept by the objects passed in, and only the per-listener connection counts and the
 * queued bytes are worked out here. The order of calls matters within a family, since a sample
 * belongs to the family opened last.
 */
#include "ops/ServerMetrics.h"

#include <cstdint>
#include <optional>

#include "auth/LoginVerifier.h"
#include "base/ProcessStats.h"
#include "ops/MetricsText.h"
#include "relay/EasyServerSocket.h"

namespace {

using TType = TMetricsText::TType;

// A family of one sample without labels.
template <typename Value>
void Single(TMetricsText& out, std::string_view name, TType type, std::string_view help, Value value) {
  // The family must be opened first: a sample written before it would fall under the previous
  // family.
  out.Family(name, type, help);
  out.Sample(value);
}

// A name as a label value: "peer close" reads peer_close.
std::string Label(std::string label) {
  // Works on its own copy of the text, so the name passed in stays as it was.
  for (char& c : label)
    if (c == ' ') c = '_';
  return label;
}

// Takes the current state from one walk of the connection list, then the running totals from the
// socket counters. Samples follow the order of the listeners given, so that order decides the
// order of lines in the output.
void ConnectionMetrics(TMetricsText& out, const TEasyServerSocket& server,
                       const std::vector<TListenerLabel>& listeners) {
  // Runs parallel to listeners, by position and not by listener number. Starting at zero, it gives
  // a listener without connections a sample of 0 instead of none.
  std::vector<std::uint64_t> open(listeners.size());
  std::uint64_t queued = 0;
  for (const auto& connection : server.Sockets().ConnectionList()) {
    // A connection may still be in the list when it is no longer connected. It counts neither as
    // open nor towards the queued bytes.
    if (!connection->Connected()) continue;
    // A connection whose listener has no label adds to no count here, yet its queue still goes
    // into the total below.
    for (std::size_t i = 0; i < listeners.size(); ++i)
      if (listeners[i].listener == connection->Listener()) ++open[i];
    // InfoOf can give null, and such a connection adds nothing to the sum.
    if (const TEasySocketInfo* info = TEasyServerSocket::InfoOf(*connection)) queued += info->QueuedSize();
  }
  out.Family("chat_relay_connections", TType::Gauge, "Connections open, by listener and transport.");
  for (std::size_t i = 0; i < listeners.size(); ++i)
    out.Sample(open[i], {{"listener", listeners[i].name}, {"transport", listeners[i].transport}});
  out.Family("chat_relay_handshakes", TType::Gauge,
             "Transports in an opening handshake (not yet a connection) or a closing one.");
  // Sample takes a std::uint64_t or a double. Naming the type selects the integer form whatever
  // integer type the getter returns, and the braces reject a narrowing conversion at compile time.
  out.Sample(std::uint64_t{server.Sockets().Unlisted().Opening()}, {{"stage", "opening"}});
  out.Sample(std::uint64_t{server.Sockets().Unlisted().Closing()}, {{"stage", "closing"}});
  Single(out, "chat_relay_users_logged_in", TType::Gauge, "Users logged in.", std::uint64_t{server.LoggedInCount()});
  Single(out, "chat_relay_queued_bytes", TType::Gauge,
         "Bytes queued for clients and not yet sent, the broadcasts they share counted for each.", queued);
  Single(out, "chat_relay_broadcast_log_bytes", TType::Gauge, "Memory held by the log of broadcasts.",
         std::uint64_t{server.Broadcasts().MemoryHeld()});

  const TSocketCounters& counters = server.Sockets().Counters();
  // Writes one counter family with a sample per listener. The pointer to member picks which
  // counter of TSocketCounters::Listener is read, so one loop serves several families.
  const auto perListener = [&](std::string_view name, std::string_view help,
                               std::uint64_t TSocketCounters::Listener::*field) {
    out.Family(name, TType::Counter, help);
    for (const TListenerLabel& label : listeners) {
      // A negative listener number turns into a huge index here, so the one bounds check below
      // catches it as well as a number past the end. Either way the sample is written as 0.
      const auto index = static_cast<std::size_t>(label.listener);
      const std::uint64_t value = index < counters.listeners.size() ? counters.listeners[index].*field : 0;
      out.Sample(value, {{"listener", label.name}});
    }
  };
  perListener("chat_relay_connections_accepted_total", "Connections accepted.", &TSocketCounters::Listener::accepted);
  out.Family("chat_relay_connections_refused_total", TType::Counter,
             "Connections closed at once: the server full (max_clients), the address's share taken (address_share), "
             "too many handshakes from the address (rate).");
  for (const TListenerLabel& label : listeners) {
    const auto index = static_cast<std::size_t>(label.listener);
    // Every pair of listener and reason gets a sample, also at 0, so that a series exists before
    // its first refusal. Two listeners with three reasons would give six lines.
    for (std::size_t reason = 0; reason < kRefusalCount; ++reason) {
      const std::uint64_t value = index < counters.listeners.size() ? counters.listeners[index].refused[reason] : 0;
      // Label returns a temporary string that the label list only views. It lives until the end of
      // this statement, which covers the call but nothing that would keep the view afterwards.
      out.Sample(value, {{"listener", label.name}, {"reason", Label(RefusalName(static_cast<TRefusal>(reason)))}});
    }
  }
  perListener("chat_relay_connections_evicted_total",
              "Handshakes and connections that never logged in, closed to make room for a newcomer.",
              &TSocketCounters::Listener::evicted);
  perListener("chat_relay_accept_pauses_total", "Times accepting paused for want of descriptors.",
              &TSocketCounters::Listener::acceptPauses);
  out.Family("chat_relay_connections_closed_total", TType::Counter, "Connections closed, by cause.");
  // The index is both the place in closes and the value of TCloseCause, so the enum's values must
  // run from 0 without gaps up to kCloseCauseCount.
  for (std::size_t cause = 0; cause < kCloseCauseCount; ++cause)
    out.Sample(counters.closes[cause], {{"cause", Label(CloseCauseName(static_cast<TCloseCause>(cause)))}});
  Single(out, "chat_relay_received_bytes_total", TType::Counter,
         "Bytes of packets received (WebSocket framing not counted).", counters.receivedBytes);
  Single(out, "chat_relay_sent_bytes_total", TType::Counter, "Bytes of packets sent (WebSocket framing not counted).",
         counters.sentBytes);
}

// Copies the relay's running totals as they stand. Direct and broadcast sends share one family
// under different route labels, so a sum over the family gives all packets sent, while deliveries
// are counted apart, per recipient.
void RelayMetrics(TMetricsText& out, const TEasyServerSocket& server) {
  const TRelayCounters& counters = server.Counters();
  Single(out, "chat_relay_received_packets_total", TType::Counter, "Packets received and handled, polls included.",
         counters.packetsReceived);
  Single(out, "chat_relay_polls_total", TType::Counter, "Polls received.", counters.polls);
  out.Family("chat_relay_sent_packets_total", TType::Counter,
             "Packets the server sent: to one client, or broadcast to all or all but the sender.");
  out.Sample(counters.directSends, {{"route", "direct"}});
  out.Sample(counters.broadcasts, {{"route", "broadcast"}});
  Single(out, "chat_relay_deliveries_total", TType::Counter, "Packets queued for a client, one per recipient.",
         counters.deliveries);
  out.Family("chat_relay_sender_pauses_total", TType::Counter,
             "Senders paused: throttled for flooding, or held while a recipient's queue was full.");
  out.Sample(counters.throttledPauses, {{"reason", "throttled"}});
  out.Sample(counters.heldPauses, {{"reason", "held"}});
  Single(out, "chat_relay_stranger_relays_total", TType::Counter,
         "Relays dropped because their sender had not logged in (with accounts).", counters.strangerRelays);
}

// Called only when there is a verifier. The four results are samples of one counter family; checks
// still waiting are a gauge of their own, since that number falls again.
void LoginMetrics(TMetricsText& out, const TLoginVerifier& verifier) {
  const TLoginVerifier::TCounts& counts = verifier.Counts();
  out.Family("chat_relay_login_checks_total", TType::Counter,
             "Logins checked against the accounts: accepted, refused, or refused unchecked (throttled: too many "
             "failures; busy: the pool was full).");
  out.Sample(counts.accepted, {{"result", "accepted"}});
  out.Sample(counts.refused, {{"result", "refused"}});
  out.Sample(counts.throttled, {{"result", "throttled"}});
  out.Sample(counts.busy, {{"result", "busy"}});
  Single(out, "chat_relay_login_checks_pending", TType::Gauge, "Login checks queued or running on the pool.",
         std::uint64_t{verifier.Pending()});
}

void ClusterMetrics(TMetricsText& out, const TClusterFigures& cluster) {
  out.Family("chat_relay_cluster_joined", TType::Gauge,
             "1 while this node is in its cluster (it serves clients then), 0 while it joins; the node's name as "
             "a label.");
  // The sample is written in both states, so a node that is still joining shows as 0 and does not
  // vanish from the output.
  out.Sample(std::uint64_t{cluster.joined ? 1u : 0u}, {{"node", cluster.node}});
  Single(out, "chat_relay_cluster_nodes", TType::Gauge, "Nodes of the cluster up now, this one included.",
         cluster.nodes);
  Single(out, "chat_relay_cluster_nodes_gone_total", TType::Counter, "Nodes declared gone since this one joined.",
         cluster.nodesGone);
  Single(out, "chat_relay_cluster_users", TType::Gauge, "Users logged in on every node of the cluster.",
         cluster.users);
  Single(out, "chat_relay_cluster_entries_applied_total", TType::Counter,
         "Entries of the shared stream this node applied.", cluster.entriesApplied);
  Single(out, "chat_relay_cluster_entries_refused_total", TType::Counter,
         "Entries of the stream this node could not read (a newer or foreign writer), skipped.",
         cluster.entriesRefused);
  Single(out, "chat_relay_cluster_duplicates_dropped_total", TType::Counter,
         "Entries written twice (sent again after a lost connection) and applied once.", cluster.duplicatesDropped);
  // lagSeconds is a double, so Single passes it to the floating-point Sample; the integer figures
  // around it take the other overload.
  Single(out, "chat_relay_cluster_lag_seconds", TType::Gauge,
         "Age of the last entry read when it was read: how far behind the stream this node is.", cluster.lagSeconds);
  Single(out, "chat_relay_cluster_appends_waiting", TType::Gauge, "Entries of this node not yet in the stream.",
         cluster.appendsWaiting);
  Single(out, "chat_relay_cluster_reconnects_total", TType::Counter, "Connections to Redis made again after a loss.",
         cluster.reconnects);
  Single(out, "chat_relay_cluster_joins_total", TType::Counter,
         "Times this process joined the cluster, as a new node each time.", cluster.joins);
  Single(out, "chat_relay_cluster_held_seconds_total", TType::Counter,
         "Time this node could not append to the stream, its senders held.", cluster.heldSeconds);
}

void ProcessMetrics(TMetricsText& out) {
  // When the figures cannot be read, the process families are left out altogether: a 0 would look
  // like a real measurement.
  const std::optional<TProcessStats> stats = ReadProcessStats();
  if (!stats) return;
  Single(out, "process_cpu_seconds_total", TType::Counter, "User and system CPU time spent, in seconds.",
         stats->cpuSeconds);
  Single(out, "process_resident_memory_bytes", TType::Gauge, "Resident memory size in bytes.", stats->residentBytes);
  Single(out, "process_virtual_memory_bytes", TType::Gauge, "Virtual memory size in bytes.", stats->virtualBytes);
  Single(out, "process_max_fds", TType::Gauge, "The limit of open file descriptors.", stats->maxDescriptors);
  Single(out, "process_start_time_seconds", TType::Gauge, "Start time of the process since the Unix epoch, in seconds.",
         stats->startTimeSeconds);
}

}  // namespace

// A null verifier or cluster leaves that subject's families out of the text. The other sections
// are written on every call.
std::string ServerMetrics(const TEasyServerSocket& server, const EventLoop& loop,
                          const std::vector<TListenerLabel>& listeners, const TLoginVerifier* verifier,
                          const TClusterFigures* cluster) {
  TMetricsText out;
  out.Family("chat_relay_build_info", TType::Gauge, "The server's version, as a label; always 1.");
  // A plain 1 is an int and would convert equally well to either Sample overload, which does not
  // compile; hence the named type.
  out.Sample(std::uint64_t{1}, {{"version", RELAY_VERSION}});
  ConnectionMetrics(out, server, listeners);
  RelayMetrics(out, server);
  Single(out, "chat_relay_loop_turns_total", TType::Counter,
         "Turns of the event loop: outermost batches of readiness dispatched.", loop.Turns());
  if (verifier) LoginMetrics(out, *verifier);
  if (cluster) ClusterMetrics(out, *cluster);
  ProcessMetrics(out);
  return out.Take();
}
