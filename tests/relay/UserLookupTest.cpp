// FindUser answers from an index; every answer must be the record that a
// walk down the connection list would find first: logged in, attached to
// its connection, with exactly that ID.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "relay/EasyServerSocket.h"
#include "tests/relay/ServerFixture.h"

namespace {

using support::LoopbackClient;

// So few IDs make several connections share one often. "ann" and "ANN" differ only in case, and
// the empty ID is looked up like the others.
constexpr std::array<const char*, 4> kIDs{"ann", "bob", "ANN", ""};

class UserLookupTest : public ServerFixture {
 protected:
  // The reference answer, worked out afresh from the connection list. It starts at the highest
  // index, so when several logged-in records share an ID, the one furthest down the list wins.
  TEasySocketInfo* ScanFor(std::string_view id) const {
    for (int i = server_.ClientCount() - 1; i >= 0; --i) {
      TEasySocketInfo* info = TEasyServerSocket::InfoOf(*server_.Clients(i));
      if (info && info->LoggedIn() && info->UserID() == id) return info;
    }
    return nullptr;
  }

  // Counts the lookups that differed from the walk, naming the first.
  void Compare(const std::string& when) {
    // Tries every ID, not just the one a step touched, so a change that disturbs another ID's
    // entry shows up too.
    for (const char* id : kIDs) {
      if (server_.FindUser(id) == ScanFor(id)) continue;
      // Only the first mismatch is printed, as one wrong entry could differ again at each later
      // step; the test checks the total at its end.
      if (mismatches_++ == 0) ADD_FAILURE() << "FindUser(\"" << id << "\") differs from the walk " << when;
    }
  }

  TEasySocketInfo& InfoAt(int index) const { return *TEasyServerSocket::InfoOf(*server_.Clients(index)); }

  int mismatches_ = 0;
};

TEST_F(UserLookupTest, MatchesTheDownwardWalkThroughLoginsLogoutsRenamesAndCloses) {
  // The fixed seed makes the engine give the same sequence on each run.
  std::mt19937 random(20261221);
  std::vector<LoopbackClient> clients;
  // Takes the place of the fixture's handler, so events_ records no disconnections in this test.
  server_.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo& info) {
    EXPECT_EQ(server_.FindUser(info.UserID()), ScanFor(info.UserID())) << "during the disconnected event";
    Compare("during a disconnected event");
  };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

  for (int step = 0; step < 400; ++step) {
    const int count = server_.ClientCount();
    // With fewer than three connections the step always connects, so the other branches have a
    // record to pick. At twelve, action 0 becomes a login instead.
    const int action = count < 3 ? 0 : pick(5);
    std::string what;
    if (action == 0 && count < 12) {
      clients.push_back(Connect());
      what = "connect";
    } else if (action == 1 || action == 0) {
      TEasySocketInfo& info = InfoAt(pick(count));
      // The record picked may already be logged in, so this also covers a rename while logged in
      // and a repeated login.
      server_.SetUserID(info, kIDs[static_cast<std::size_t>(pick(kIDs.size()))]);
      server_.SetLoggedIn(info, true);
      what = "log in";
    } else if (action == 2) {
      server_.SetLoggedIn(InfoAt(pick(count)), false);
      what = "log out";
    } else if (action == 3) {
      TEasySocketInfo& info = InfoAt(pick(count));
      server_.SetUserID(info, kIDs[static_cast<std::size_t>(pick(kIDs.size()))]);
      what = "change the ID";
    } else {
      server_.Clients(pick(count))->Close();
      // The lookup and the walk must agree both before and after the turn ends.
      Compare("after a close, before the end of its turn");
      loop_.EndTurn();
      what = "close";
    }
    Compare("after step " + std::to_string(step) + " (" + what + ")");
  }
  EXPECT_EQ(mismatches_, 0);
  EXPECT_TRUE(failures_.empty());
}

// Two logins with one ID: the newer connection is found, whichever logged
// in first, and the older one once the newer is gone.
TEST_F(UserLookupTest, TheNewerConnectionWinsWhateverTheLoginOrder) {
  LoopbackClient older = Connect();
  LoopbackClient newer = Connect();
  TEasySocketInfo& first = InfoAt(0);
  TEasySocketInfo& second = InfoAt(1);
  // The newer connection logs in first, so a lookup that favoured the latest login would return
  // the older one and fail.
  server_.SetUserID(second, "ann");
  server_.SetLoggedIn(second, true);
  server_.SetUserID(first, "ann");
  server_.SetLoggedIn(first, true);
  EXPECT_EQ(server_.FindUser("ann"), &second);

  server_.Clients(1)->Close();
  EXPECT_EQ(server_.FindUser("ann"), &first) << "a closed connection is still found";
  loop_.EndTurn();
  EXPECT_EQ(server_.FindUser("ann"), &first);
  // Renaming a logged-in record must drop the old ID and make the new one findable without another
  // login.
  server_.SetUserID(first, "bob");
  EXPECT_EQ(server_.FindUser("ann"), nullptr);
  EXPECT_EQ(server_.FindUser("bob"), &first);
}

}  // namespace
