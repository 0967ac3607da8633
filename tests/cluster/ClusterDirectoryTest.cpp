// The directory as scenarios: entries applied in stream order, what each
// asks of the router, and the user list they leave behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterSnapshot.h"
#include "tests/cluster/DirectoryText.h"

namespace {

using cluster_test::ChangesText;
using cluster_test::SnapshotOf;
using cluster_test::UsersText;

// Nodes go by one hex digit, so that a session reads "a1": node 0xa,
// connection 1.
constexpr std::uint64_t A = 0xa, B = 0xb, C = 0xc;

// Derives the user name from the ID, "ann" giving "name of ann", so a scenario states only which
// session claims which ID. The test that compares user names calls TClusterEntry::Claim itself to
// choose them.
TClusterEntry Claim(std::uint64_t node, std::uint64_t c, const char* user) {
  return TClusterEntry::Claim(node, c, user, std::string("name of ").append(user));
}
TClusterEntry Leave(std::uint64_t node, std::uint64_t c) { return TClusterEntry::Leave(node, c); }
// The writer comes first and the node it declares gone second: Gone(B, A) is node b saying that a
// is gone. The two may be the same node.
TClusterEntry Gone(std::uint64_t writer, std::uint64_t gone) { return TClusterEntry::Gone(writer, gone); }
TClusterEntry Up(std::uint64_t node, const char* name) { return TClusterEntry::Up(node, name); }

// One entry and the changes its apply must return. In that text a star marks a displaced session
// that had been active: "displaced a1*" for an active a1, but "displaced b1" for a b1 that was
// still waiting. An empty text means that the entry asks nothing of the router, though it may
// still alter the directory.
struct TStep {
  TClusterEntry entry;
  // What the apply asks of the router, as ChangesText writes it.
  const char* changes;
};

// Steps build on each other: each expected text holds only after the entries before it, so
// inserting or reordering a step can change what the later ones must say.
struct TScenario {
  const char* name;
  std::vector<TStep> steps;
  // The user list at the end, as UsersText writes it.
  const char* users;
};

// Applies the steps to a directory of its own, so that no sessions, counts or gone nodes carry
// over between scenarios. Mismatches do not stop the run; the traces name the scenario and the
// step, counted from 1, in which each occurred.
void RunScenario(const TScenario& scenario) {
  SCOPED_TRACE(scenario.name);
  TClusterDirectory directory;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // Apply both alters the directory and returns the changes, so it must run exactly once per
    // step.
    EXPECT_EQ(ChangesText(directory.Apply(scenario.steps[i].entry)), scenario.steps[i].changes);
  }
  // Compared after the last step only. The text holds the active sessions as ID@session, in the
  // order they became active, so an ID whose newest claim still waits is absent from it.
  EXPECT_EQ(UsersText(directory), scenario.users);
  // Whatever the entries did, a snapshot of it builds the same directory.
  EXPECT_EQ(TClusterDirectory(SnapshotOf(directory)), directory);
}

// A claim waits until no older session of its ID is left, in whatever order those leave. With a1
// active, b1 displaces a1 and c1 displaces b1; the leave of a1 activates nothing because b1 is
// still there, and the leave of b1 then activates c1. Sessions are told apart by node and
// connection, not by ID, so a1 claiming "bob" while it holds "ann" is ignored.
TEST(ClusterDirectoryTest, TheNewestClaimOfAnIDWinsOnceTheOlderSessionsHaveLeft) {
  const std::vector<TScenario> scenarios = {
      {"a claim of a free ID is active at once",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(B, 1, "bob"), "activated b1"}},
       "ann@a1 bob@b1"},
      {"a newer claim displaces the active session and waits for its leave",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 2, "ann"), "displaced a1*"},
        {Leave(A, 1), "activated b2"}},
       "ann@b2"},
      {"a displaced session is out of the user list before it leaves",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(A, 2, "ann"), "displaced a1*"}},
       ""},
      {"three claims of one ID: the middle one is displaced while it waits and never becomes active",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 1, "ann"), "displaced a1*"},
        {Claim(C, 1, "ann"), "displaced b1"},
        {Leave(A, 1), ""},
        {Leave(B, 1), "activated c1"}},
       "ann@c1"},
      {"three claims, the displaced ones leaving newest first",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 1, "ann"), "displaced a1*"},
        {Claim(C, 1, "ann"), "displaced b1"},
        {Leave(B, 1), ""},
        {Leave(A, 1), "activated c1"}},
       "ann@c1"},
      {"a newer claim while the older ones are still there displaces only the newest",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 1, "ann"), "displaced a1*"},
        {Claim(C, 1, "ann"), "displaced b1"},
        {Claim(C, 2, "ann"), "displaced c1"},
        {Leave(A, 1), ""},
        {Leave(C, 1), ""},
        {Leave(B, 1), "activated c2"}},
       "ann@c2"},
      {"a waiting session that leaves lets nobody in",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(B, 1, "ann"), "displaced a1*"}, {Leave(B, 1), ""}},
       ""},
      {"IDs are bytes: case and empty IDs are IDs of their own",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(A, 2, "ANN"), "activated a2"}, {Claim(A, 3, ""), "activated a3"}},
       "ann@a1 ANN@a2 @a3"},
      {"a second claim of a session still here changes nothing",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(A, 1, "ann"), ""}, {Claim(A, 1, "bob"), ""}},
       "ann@a1"},
      {"the same connection order on another node is another session",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(B, 1, "ann"), "displaced a1*"}},
       ""},
      {"a leave of a session that is not here changes nothing",
       {{Claim(A, 1, "ann"), "activated a1"}, {Leave(A, 2), ""}, {Leave(B, 1), ""}, {Leave(A, 1), ""},
        {Leave(A, 1), ""}},
       ""},
      {"a session that left may log in again as a new claim",
       {{Claim(A, 1, "ann"), "activated a1"}, {Leave(A, 1), ""}, {Claim(A, 1, "ann"), "activated a1"}},
       "ann@a1"},
      {"relays change nothing here",
       {{Claim(A, 1, "ann"), "activated a1"},
        {TClusterEntry::Relay(A, 1, TRoute::User, "ann", "x"), ""},
        {TClusterEntry::Relay(B, 7, TRoute::All, "", "x"), ""}},
       "ann@a1"},
  };
  for (const TScenario& scenario : scenarios) RunScenario(scenario);
}

// A place in the list is given on activation, not on claim. In the first scenario ann's b1 claims
// before carl's a3 but must wait for a1 to leave, so a3 comes ahead of it.
TEST(ClusterDirectoryTest, TheUserListIsInTheOrderSessionsBecameActive) {
  const std::vector<TScenario> scenarios = {
      {"a session that waited comes after those active before it",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(A, 2, "bob"), "activated a2"},
        {Claim(B, 1, "ann"), "displaced a1*"},
        {Claim(A, 3, "carl"), "activated a3"},
        {Leave(A, 1), "activated b1"}},
       "bob@a2 carl@a3 ann@b1"},
      {"not the connection order, nor the node",
       {{Claim(B, 9, "bob"), "activated b9"},
        {Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 2, "carl"), "activated b2"}},
       "bob@b9 ann@a1 carl@b2"},
      {"a session that leaves takes its place with it",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(A, 2, "bob"), "activated a2"},
        {Leave(A, 1), ""},
        {Claim(A, 3, "ann"), "activated a3"}},
       "bob@a2 ann@a3"},
  };
  for (const TScenario& scenario : scenarios) RunScenario(scenario);
}

// A gone entry acts as a leave of the node's sessions at once, and reports as departed those that
// had been active, even if displaced since. In the first scenario a1 and a2 are both displaced
// when a goes; both are reported, and b1 and b2, with nothing older left, become active. A session
// that only ever waited goes silently, as users were never told of it.
TEST(ClusterDirectoryTest, AGoneNodeTakesItsSessionsAndIsIgnoredAfterwards) {
  // Being gone is final and also covers what the node says of others: after Gone(B, A), the entry
  // Gone(A, B) is ignored, so bob stays and b can still add dan. It holds for a node without
  // earlier entries too, whose first claim is then refused a place.
  const std::vector<TScenario> scenarios = {
      {"its announced sessions are reported and those waiting behind them become active",
       {{Claim(A, 2, "bob"), "activated a2"},
        {Claim(A, 1, "ann"), "activated a1"},
        {Claim(C, 1, "carl"), "activated c1"},
        {Claim(B, 1, "ann"), "displaced a1*"},
        {Claim(B, 2, "bob"), "displaced a2*"},
        {Gone(C, A), "activated b1 b2, departed a1 a2"}},
       "carl@c1 ann@b1 bob@b2"},
      {"a session of the node that only waited is not reported",
       {{Claim(B, 1, "eve"), "activated b1"}, {Claim(A, 1, "eve"), "displaced b1*"}, {Gone(B, A), ""}},
       ""},
      {"the one displaced by the node's session still waits for its own leave",
       {{Claim(B, 1, "eve"), "activated b1"},
        {Claim(A, 1, "eve"), "displaced b1*"},
        {Claim(C, 1, "eve"), "displaced a1"},
        {Gone(B, A), ""},
        {Leave(B, 1), "activated c1"}},
       "eve@c1"},
      {"a session of the node waiting behind another of its own never becomes active",
       {{Claim(A, 1, "ann"), "activated a1"}, {Claim(A, 2, "ann"), "displaced a1*"}, {Gone(B, A), "departed a1"}},
       ""},
      {"a displaced session of another node is not the gone node's to report",
       {{Claim(B, 1, "ann"), "activated b1"},
        {Claim(A, 1, "ann"), "displaced b1*"},
        {Gone(C, B), "activated a1, departed b1"}},
       "ann@a1"},
      {"a node may declare itself gone",
       {{Claim(A, 1, "ann"), "activated a1"}, {Gone(A, A), "departed a1"}, {Claim(A, 2, "bob"), ""}},
       ""},
      {"whatever the node writes afterwards changes nothing",
       {{Claim(A, 1, "ann"), "activated a1"},
        {Claim(B, 1, "bob"), "activated b1"},
        {Gone(B, A), "departed a1"},
        {Claim(A, 2, "carl"), ""},
        {Claim(A, 3, "bob"), ""},
        {Leave(A, 1), ""},
        {Gone(A, B), ""},
        {Claim(B, 2, "dan"), "activated b2"}},
       "bob@b1 dan@b2"},
      {"a second gone changes nothing",
       {{Claim(B, 1, "bob"), "activated b1"}, {Gone(A, B), "departed b1"}, {Gone(C, B), ""}},
       ""},
      {"an unknown node may be gone",
       {{Gone(A, C), ""}, {Claim(C, 1, "carl"), ""}},
       ""},
  };
  for (const TScenario& scenario : scenarios) RunScenario(scenario);
}

TEST(ClusterDirectoryTest, NodesAreKnownByTheirUpAndGone) {
  TClusterDirectory directory;
  directory.Apply(Up(A, "alpha"));
  directory.Apply(Up(B, "beta"));
  // A second up of a node that is not gone replaces its name.
  directory.Apply(Up(A, "alpha two"));
  // Node c has sent no up, so its gone entry alone makes it known, with an empty name.
  directory.Apply(Gone(A, C));
  directory.Apply(Gone(A, B));
  // An up after the gone neither brings the node back nor renames it: b stays "beta" and gone.
  directory.Apply(Up(B, "beta again"));
  // Nodes are listed by their number, not by first mention: c was declared gone before b but comes
  // after it.
  const std::vector<TClusterNode> expected = {{A, "alpha two", false}, {B, "beta", true}, {C, "", true}};
  EXPECT_EQ(directory.Nodes(), expected);
  EXPECT_FALSE(directory.IsGone(A));
  EXPECT_TRUE(directory.IsGone(B));
  EXPECT_FALSE(directory.IsGone(0xd)) << "a node never heard of";
}

// ann's two sessions carry different user names, which shows that a name belongs to the session
// and not to the ID.
TEST(ClusterDirectoryTest, SessionsAreFoundByValueAndUsersByTheirActiveSession) {
  TClusterDirectory directory;
  directory.Apply(TClusterEntry::Claim(A, 1, "ann", "Ann"));
  directory.Apply(TClusterEntry::Claim(B, 1, "ann", "Ann on b"));
  directory.Apply(TClusterEntry::Claim(B, 2, "bob", "Bob"));

  EXPECT_EQ(directory.ActiveOf("ann"), nullptr) << "ann's newest session waits for the displaced one";
  ASSERT_NE(directory.ActiveOf("bob"), nullptr);
  EXPECT_EQ(directory.ActiveOf("bob")->ref, (TSessionRef{B, 2}));
  EXPECT_EQ(directory.ActiveOf("carl"), nullptr);

  const TClusterSession* waiting = directory.Find({B, 1});
  ASSERT_NE(waiting, nullptr);
  // The last two numbers are the claim order and the active order. b1 made the second claim and
  // has not been active, hence 2 and 0.
  EXPECT_EQ(*waiting, (TClusterSession{{B, 1}, "ann", "Ann on b", TClusterSessionState::Waiting, 2, 0}));
  const TClusterSession* displaced = directory.Find({A, 1});
  ASSERT_NE(displaced, nullptr);
  // A displaced session keeps the active order it was given, here 1, although it is no longer in
  // the user list.
  EXPECT_EQ(*displaced, (TClusterSession{{A, 1}, "ann", "Ann", TClusterSessionState::Displaced, 1, 1}));
  // Connection 2 exists on node b only, so a lookup must match the node as well as the connection.
  EXPECT_EQ(directory.Find({A, 2}), nullptr);

  directory.Apply(Leave(A, 1));
  ASSERT_NE(directory.ActiveOf("ann"), nullptr);
  EXPECT_EQ(directory.ActiveOf("ann")->ref, (TSessionRef{B, 1}));
  const std::vector<TUserEntry> users = directory.Users();
  ASSERT_EQ(users.size(), 2u);
  // a1 was activated first, b2 second and b1 third. With a1 gone, bob's b2 is at index 0 and b1 at
  // index 1.
  EXPECT_EQ(users[1].session, (TSessionRef{B, 1}));
  EXPECT_EQ(users[1].userName, "Ann on b");
  // Both counts only grow: the leave of a1 takes back neither its claim nor its activation.
  EXPECT_EQ(directory.Claims(), 3u);
  EXPECT_EQ(directory.Activations(), 3u);
}

// Snapshots no sequence of entries leads to, each from a sound one with
// one thing changed.
TEST(ClusterDirectoryTest, ASnapshotThatNoEntriesLeadToIsRefused) {
  // Gives one session in each state, after 3 claims and 2 activations. Claim and active orders are
  // 1 and 1 for a1, 2 and 0 for b1, 3 and 2 for b2; the cases below rely on these numbers and on
  // the positions.
  TClusterDirectory sound;
  sound.Apply(Up(A, "alpha"));
  sound.Apply(Claim(A, 1, "ann"));
  sound.Apply(Claim(B, 1, "ann"));
  sound.Apply(Claim(B, 2, "bob"));
  const TClusterSnapshot base = SnapshotOf(sound);
  // The unchanged snapshot must be accepted first, or a refusal below would prove nothing about
  // the change made.
  ASSERT_EQ(TClusterDirectory(base), sound);
  // base.sessions: a1 (displaced), b1 (waiting), b2 (active).

  struct TCase {
    const char* name;
    void (*change)(TClusterSnapshot&);
  };
  // Orders past the count are one above it: 4 for 3 claims, 3 for 2 activations.
  const std::vector<TCase> cases = {
      {"a session twice", [](TClusterSnapshot& s) { s.sessions.push_back(s.sessions[0]); }},
      {"a session of node 0", [](TClusterSnapshot& s) { s.sessions[2].ref.node = 0; }},
      {"a node twice", [](TClusterSnapshot& s) { s.nodes.push_back(s.nodes[0]); }},
      {"a session of a gone node", [](TClusterSnapshot& s) { s.nodes[0].gone = true; }},
      {"a claim order of 0", [](TClusterSnapshot& s) { s.sessions[2].claimOrder = 0; }},
      {"a claim order past the count", [](TClusterSnapshot& s) { s.sessions[2].claimOrder = 4; }},
      {"a claim order twice", [](TClusterSnapshot& s) { s.sessions[2].claimOrder = 1; }},
      {"an active order past the count", [](TClusterSnapshot& s) { s.sessions[2].activeOrder = 3; }},
      {"an active session without an active order", [](TClusterSnapshot& s) { s.sessions[2].activeOrder = 0; }},
      {"a waiting session with an active order", [](TClusterSnapshot& s) { s.sessions[1].activeOrder = 2; }},
      {"two sessions of an ID not displaced",
       [](TClusterSnapshot& s) { s.sessions[0].state = TClusterSessionState::Waiting; s.sessions[0].activeOrder = 0; }},
      {"an active session behind an older one",
       [](TClusterSnapshot& s) { s.sessions[1].state = TClusterSessionState::Active; s.sessions[1].activeOrder = 2; }},
      {"a waiting session with nothing to wait for", [](TClusterSnapshot& s) { s.sessions.erase(s.sessions.begin()); }},
      {"two active sessions in one place of the user list",
       [](TClusterSnapshot& s) {
         s.sessions[0].state = TClusterSessionState::Active;
         // Without b1, a1 is ann's only session and may be active, so the shared place is what
         // remains wrong. The erase also moves b2 to index 1, from where the next line copies its
         // active order 2.
         s.sessions.erase(s.sessions.begin() + 1);
         s.sessions[0].activeOrder = s.sessions[1].activeOrder;
       }},
  };
  for (const TCase& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    TClusterSnapshot snapshot = base;
    c.change(snapshot);
    // The braces matter: with parentheses the statement would declare a new, empty directory named
    // snapshot, and nothing would be thrown.
    EXPECT_THROW(TClusterDirectory{snapshot}, std::invalid_argument) << c.name;
  }
}

}  // namespace
