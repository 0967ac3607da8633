/*
 * Turns the snapshot script's flat array of strings into typed records, or throws
 * std::invalid_argument. One cursor moves over the reply front to back, so the order of the reads
 * is itself the format: position and counters, a counted run of sessions, then a counted run of
 * nodes. Parse fills a local snapshot and returns it only when the cursor stands at the very end,
 * so a reply that is short, long or malformed yields nothing.
 */
#include "cluster/ClusterSnapshot.h"

#include <optional>
#include <stdexcept>

#include "cluster/ClusterEntry.h"

namespace {

// Reads the reply front to back, refusing what does not fit.
class TReplyReader {
 public:
  // Holds only a view, so the caller's strings must outlive the reader.
  explicit TReplyReader(std::span<const std::string_view> reply) : FReply(reply) {}

  std::string_view Next() {
    if (FAt == FReply.size()) Fail("the reply ends early");
    return FReply[FAt++];
  }

  std::uint64_t Number() {
    const std::optional<std::uint64_t> number = ParseClusterNumber(Next());
    if (!number) Fail("a bad number");
    return *number;
  }

  std::uint64_t Node() {
    const std::optional<std::uint64_t> node = ParseClusterNode(Next());
    if (!node) Fail("a bad node id");
    return *node;
  }

  // A count of records of width strings each, which the rest must hold.
  std::size_t Count(std::size_t width) {
    const std::uint64_t count = Number();
    // Dividing what is left cannot overflow, as multiplying the count could: with 15 strings left
    // and a width of 7, a count of 2 passes and 3 is refused. It also keeps a wild count from
    // reaching the reserve in Parse.
    if (count > (FReply.size() - FAt) / width) Fail("more records than the reply holds");
    return static_cast<std::size_t>(count);
  }

  // A stream entry id: milliseconds and a sequence number.
  std::string_view EntryID() {
    const std::string_view id = Next();
    const std::size_t dash = id.find('-');
    if (dash == std::string_view::npos || !ParseClusterNumber(id.substr(0, dash)) ||
        !ParseClusterNumber(id.substr(dash + 1))) {
      Fail("a bad stream entry id");
    }
    return id;
  }

  bool AtEnd() const { return FAt == FReply.size(); }

  [[noreturn]] static void Fail(const char* what) {
    throw std::invalid_argument(std::string("cluster snapshot: ").append(what));
  }

 private:
  std::span<const std::string_view> FReply;
  std::size_t FAt = 0;
};

TClusterSessionState StateOf(std::string_view text) {
  if (text == "w") return TClusterSessionState::Waiting;
  if (text == "a") return TClusterSessionState::Active;
  if (text == "d") return TClusterSessionState::Displaced;
  TReplyReader::Fail("a bad session state");
}

}  // namespace

TClusterSnapshot TClusterSnapshot::Parse(std::span<const std::string_view> reply) {
  TReplyReader reader(reply);
  TClusterSnapshot snapshot;
  snapshot.lastID = reader.EntryID();
  snapshot.claims = reader.Number();
  snapshot.activations = reader.Number();

  // The 7 is the number of strings the loop below reads for each session, so both must change
  // together, and the script with them.
  const std::size_t sessions = reader.Count(7);
  snapshot.sessions.reserve(sessions);
  for (std::size_t i = 0; i < sessions; ++i) {
    TClusterSession& session = snapshot.sessions.emplace_back();
    session.ref.node = reader.Node();
    session.ref.connectionOrder = reader.Number();
    session.userID = reader.Next();
    session.userName = reader.Next();
    session.state = StateOf(reader.Next());
    session.claimOrder = reader.Number();
    session.activeOrder = reader.Number();
  }

  const std::size_t nodes = reader.Count(3);
  snapshot.nodes.reserve(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    TClusterNode& node = snapshot.nodes.emplace_back();
    node.id = reader.Node();
    node.name = reader.Next();
    const std::string_view gone = reader.Next();
    if (gone != "0" && gone != "1") TReplyReader::Fail("a bad gone mark");
    node.gone = gone == "1";
  }
  if (!reader.AtEnd()) TReplyReader::Fail("more than the reply should hold");
  return snapshot;
}
