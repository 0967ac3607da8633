// The snapshot script's reply read into a snapshot, and replies that are
// not one refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterSnapshot.h"

namespace {

using namespace std::string_literals;

// Strings 0 to 2 are the stream id, claims and activations, 3 is the session count, 4 to 24 are
// three sessions of seven strings, 25 is the node count and 26 to 31 are two nodes of three. The
// refusal cases below pick strings by these indexes, so adding or removing one here shifts them.
// The s suffix keeps the zero byte in the user id, which would otherwise end at "ann".
std::vector<std::string> GoodReply() {
  return {"1700000000000-3", "3", "2",
          "3",
          "000000000000000a", "1", "ann\0\x07"s, "Ann", "d", "1", "1",
          "000000000000000b", "18446744073709551615", "ann\0\x07"s, "", "w", "2", "0",
          "000000000000000b", "0", "bob", "Bob", "a", "3", "2",
          "2",
          "000000000000000a", "alpha", "0",
          "000000000000000c", "", "1"};
}

// The views borrow from reply, which a caller's temporary keeps alive until its statement ends.
TClusterSnapshot Parse(const std::vector<std::string>& reply) {
  const std::vector<std::string_view> views(reply.begin(), reply.end());
  return TClusterSnapshot::Parse(views);
}

TEST(ClusterSnapshotTest, AReplyReadsIntoSessionsAndNodes) {
  const TClusterSnapshot snapshot = Parse(GoodReply());
  EXPECT_EQ(snapshot.lastID, "1700000000000-3");
  EXPECT_EQ(snapshot.claims, 3u);
  EXPECT_EQ(snapshot.activations, 2u);
  // Sessions are expected in the reply's order, here by claim order and not by ref: 0xb with the
  // largest 64-bit connection order comes before 0xb with 0.
  const std::vector<TClusterSession> sessions = {
      {{0xa, 1}, "ann\0\x07"s, "Ann", TClusterSessionState::Displaced, 1, 1},
      {{0xb, 18446744073709551615u}, "ann\0\x07"s, "", TClusterSessionState::Waiting, 2, 0},
      {{0xb, 0}, "bob", "Bob", TClusterSessionState::Active, 3, 2},
  };
  EXPECT_EQ(snapshot.sessions, sessions);
  const std::vector<TClusterNode> nodes = {{0xa, "alpha", false}, {0xc, "", true}};
  EXPECT_EQ(snapshot.nodes, nodes);
  EXPECT_NO_THROW(TClusterDirectory{snapshot});
}

TEST(ClusterSnapshotTest, AnEmptyDirectoryHasNoEntryYet) {
  // The fourth string counts no sessions and the fifth no nodes, so nothing follows them.
  const TClusterSnapshot snapshot = Parse({"0-0", "0", "0", "0", "0"});
  EXPECT_EQ(snapshot.lastID, "0-0");
  EXPECT_TRUE(snapshot.sessions.empty());
  EXPECT_TRUE(snapshot.nodes.empty());
  EXPECT_EQ(TClusterDirectory(snapshot), TClusterDirectory());
}

TEST(ClusterSnapshotTest, RepliesThatAreNoSnapshotAreRefused) {
  struct TCase {
    const char* name;
    std::size_t at;  // the string replaced, or erased for an empty value
    const char* value;
  };
  const std::vector<TCase> cases = {
      {"a stream id without a dash", 0, "17000"},
      {"a stream id with a sign", 0, "-1-3"},
      {"a count with a leading zero", 1, "03"},
      {"more sessions than the reply holds", 3, "4"},
      {"a huge session count", 3, "18446744073709551615"},
      {"fewer sessions than the reply holds", 3, "2"},
      {"a bad node id", 4, "A"},
      {"a node id of zero", 4, "0000000000000000"},
      {"a bad connection order", 5, "x"},
      {"an unknown state", 8, "active"},
      {"a bad claim order", 9, "-1"},
      {"a bad active order", 10, ""},
      {"more nodes than the reply holds", 25, "3"},
      {"a bad gone mark", 28, "yes"},
  };
  for (const TCase& c : cases) {
    // Each case starts from a fresh good reply, so its one changed string is the only reason to
    // refuse it.
    std::vector<std::string> reply = GoodReply();
    reply[c.at] = c.value;
    EXPECT_THROW(Parse(reply), std::invalid_argument) << c.name;
  }
  std::vector<std::string> longer = GoodReply();
  longer.push_back("x");
  EXPECT_THROW(Parse(longer), std::invalid_argument) << "a string after the last node";
  std::vector<std::string> shorter = GoodReply();
  // This drops the second node's gone mark, while the node count still says 2.
  shorter.pop_back();
  EXPECT_THROW(Parse(shorter), std::invalid_argument) << "the reply ends in a node";
  EXPECT_THROW(Parse({}), std::invalid_argument) << "no reply at all";
}

}  // namespace
