/*
 * Turns sessions, changes and whole directories into short text that tests can compare or print,
 * and copies a directory back into a snapshot. The text functions all write a session through
 * SessionText, so one session reads the same in each of them. Lists keep the order in which the
 * directory or the changes hold them.
 */
#include "tests/cluster/DirectoryText.h"

#include <sstream>
#include <vector>

namespace cluster_test {
namespace {

// An empty list adds nothing, not even its label, and the comma goes in only when an earlier list
// has written something.
void AppendList(std::string& text, const char* label, const std::vector<TClusterSession>& sessions, bool star) {
  if (sessions.empty()) return;
  if (!text.empty()) text += ", ";
  text += label;
  for (const TClusterSession& session : sessions) {
    text.append(" ").append(SessionText(session.ref));
    if (star && session.Announced()) text += "*";
  }
}

const char* StateText(TClusterSessionState state) {
  switch (state) {
    case TClusterSessionState::Waiting:
      return "waiting";
    case TClusterSessionState::Active:
      return "active";
    case TClusterSessionState::Displaced:
      return "displaced";
  }
  // Only a value outside the three states gets here.
  return "?";
}

}  // namespace

std::string SessionText(TSessionRef ref) {
  std::ostringstream text;
  // Hex stays set on a stream until changed, so without std::dec node 10 with connection 12 would
  // read "ac" and not "a12".
  text << std::hex << ref.node << std::dec << ref.connectionOrder;
  return text.str();
}

std::string ChangesText(const TClusterChanges& changes) {
  std::string text;
  AppendList(text, "displaced", changes.displaced, true);
  AppendList(text, "activated", changes.activated, false);
  AppendList(text, "departed", changes.departed, false);
  return text;
}

std::string UsersText(const TClusterDirectory& directory) {
  std::string text;
  for (const TUserEntry& user : directory.Users()) {
    if (!text.empty()) text += " ";
    text.append(user.userID).append("@").append(SessionText(user.session));
  }
  return text;
}

std::string DirectoryText(const TClusterDirectory& directory) {
  std::ostringstream text;
  text << "claims " << directory.Claims() << ", activations " << directory.Activations() << "\n";
  for (const TClusterSession& session : directory.Sessions()) {
    // SessionText writes to a stream of its own, so its hex does not reach the orders printed
    // here.
    text << "  " << SessionText(session.ref) << " " << session.userID << " (" << session.userName << ") "
         << StateText(session.state) << " claim " << session.claimOrder << " active " << session.activeOrder << "\n";
  }
  for (const TClusterNode& node : directory.Nodes()) {
    text << "  node " << std::hex << node.id << std::dec << " " << node.name << (node.gone ? " gone" : "") << "\n";
  }
  return text.str();
}

TClusterSnapshot SnapshotOf(const TClusterDirectory& directory) {
  // lastID is left as a new snapshot has it.
  TClusterSnapshot snapshot;
  snapshot.claims = directory.Claims();
  snapshot.activations = directory.Activations();
  snapshot.sessions = directory.Sessions();
  snapshot.nodes = directory.Nodes();
  return snapshot;
}

}  // namespace cluster_test
