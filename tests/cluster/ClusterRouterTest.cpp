// Several nodes of one chat in this process, sharing an order of entries in
// memory: every node's users must see what users of a single node see,
// byte for byte and in the same order, wherever each user is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ClusterRouter.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/cluster/MemoryClusterLog.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;
using Lines = std::vector<std::string>;

// Nodes on one loop, each a chat server whose router is a cluster router
// over its own log of one hub.
class Cluster {
 public:
  explicit Cluster(std::size_t nodes) {
    for (std::size_t i = 0; i < nodes; ++i) {
      logs_.push_back(std::make_unique<TMemoryClusterLog>(application_.Loop(), hub_));
      TMemoryClusterLog* log = logs_.back().get();
      servers_.push_back(std::make_unique<ChatServer>(
          application_, [this, log](TServerSocket& sockets, const TServerLimits& limits, TRelayCounters& counters) {
            auto router = std::make_unique<TClusterRouter>(sockets, limits, counters, *log);
            routers_.push_back(router.get());
            return std::unique_ptr<TRouter>(std::move(router));
          }));
    }
  }
  ~Cluster() {
    // The servers go first, while the logs their routers use are alive.
    while (!servers_.empty()) servers_.pop_back();
  }

  ChatServer& operator[](std::size_t node) { return *servers_[node]; }
  TMemoryClusterLog& Log(std::size_t node) { return *logs_[node]; }
  TClusterRouter& Router(std::size_t node) { return *routers_[node]; }
  TMemoryClusterHub& Hub() { return hub_; }
  EventLoop& Loop() { return application_.Loop(); }
  std::size_t Size() const { return servers_.size(); }

  // Steps the loop until it is idle and every node has applied every
  // entry there is: what clients wrote has been read, and all it made has
  // come back from the order.
  void Settle() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int quiet = 0; quiet < 3;) {
      const bool idle = Loop().RunOnce(1) == 0 &&
                        std::all_of(logs_.begin(), logs_.end(), [](const auto& log) { return log->CaughtUp(); });
      quiet = idle ? quiet + 1 : 0;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the nodes did not settle";
        return;
      }
    }
  }

  // The users logged in on every node, each node's in its connection order.
  Lines LoggedInEverywhere() {
    Lines users;
    for (auto& server : servers_) {
      const Lines here = server->LoggedInUsers();
      users.insert(users.end(), here.begin(), here.end());
    }
    return users;
  }

 private:
  support::DescriptorLeakCheck leakCheck_;
  TApplication application_{"Server"};
  TMemoryClusterHub hub_;
  std::vector<std::unique_ptr<TMemoryClusterLog>> logs_;
  std::vector<TClusterRouter*> routers_;
  std::vector<std::unique_ptr<ChatServer>> servers_;
};

// Where each of a scene's users is: a node of a cluster, or the one server.
struct Place {
  ChatServer* server;
  Cluster* cluster = nullptr;
};

// A short chat among alice, bob and carol, each at a place of their own;
// what every client heard at each step, in order.
struct Transcript {
  std::vector<Lines> heard{3};
};

Transcript Converse(const std::vector<Place>& places) {
  const auto settle = [&] {
    if (places[0].cluster) places[0].cluster->Settle();
  };
  Transcript t;
  std::vector<LoopbackClient> clients;
  const char* names[] = {"alice", "bob", "carol"};
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(places[i].server->Connect());
    places[i].server->LogIn(clients[i], names[i]);
    settle();
  }
  const auto everyonePolls = [&](std::size_t from) {
    settle();
    for (std::size_t i = from; i < 3; ++i) t.heard[i].push_back(places[i].server->Poll(clients[i]));
  };
  everyonePolls(0);
  const std::string steps[] = {
      Packet({"SendTo=All", "Msg=to everyone"}),
      Packet({"SendTo=Other", "Msg=to the others"}),
      Packet({"SendTo=UserID", "SendTo.UserID=carol", "Msg=to carol"}),
      Packet({"SendTo=UserID", "SendTo.UserID=nobody", "Msg=to nobody"}),
  };
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    const std::size_t sender = step % 3;
    clients[sender].Send(steps[step]);
    everyonePolls(0);
  }
  t.heard[0].push_back(places[0].server->Exchange(clients[0], Packet({"Code=AskUserList"}) + kPoll));
  // bob logs out; carol's connection ends from her side.
  clients[1].Send(Packet({"Code=Logout"}));
  t.heard[1].push_back(places[1].server->ReadUntilEnd(clients[1]));
  settle();
  clients[2].Close();
  places[2].server->AwaitClientCount(places[2].server == places[0].server ? 1 : 0);
  settle();
  t.heard[0].push_back(places[0].server->Poll(clients[0]));
  t.heard[0].push_back(places[0].server->Exchange(clients[0], Packet({"Code=AskUserList"}) + kPoll));
  return t;
}

TEST(ClusterRouter, UsersOnThreeNodesHearWhatUsersOfOneServerHear) {
  ChatServer single;
  const Transcript expected = Converse({{&single}, {&single}, {&single}});
  ASSERT_EQ(expected.heard[0].size(), 8u);
  EXPECT_EQ(expected.heard[0][1], Packet({"SendTo=All", "Msg=to everyone"}) + "\a");

  Cluster one(1);
  EXPECT_EQ(Converse({{&one[0], &one}, {&one[0], &one}, {&one[0], &one}}).heard, expected.heard)
      << "one node of a cluster";
  Cluster three(3);
  EXPECT_EQ(Converse({{&three[0], &three}, {&three[1], &three}, {&three[2], &three}}).heard, expected.heard)
      << "three nodes";
}

// Two logins of one user ID on two nodes at once, over and over: one
// survives each time, everywhere, and a third node's user hears the
// loser's UserOut before the winner's UserIn.
TEST(ClusterRouter, ADisplacementRaceEndsTheSameWayEverywhere) {
  Cluster cluster(3);
  LoopbackClient tom = cluster[2].ConnectAs("tom");
  cluster.Settle();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    LoopbackClient first = cluster[0].Connect();
    LoopbackClient second = cluster[1].Connect();
    first.Send(chatwire::Login("alice") + kPoll);
    second.Send(chatwire::Login("alice") + kPoll);
    cluster.Settle();
    // Both answers have come (an OkLogin each, or an IDinUse at once).
    support::PumpFor(cluster.Loop(), 1ms);
    cluster.Settle();
    const Lines users = cluster.LoggedInEverywhere();
    ASSERT_EQ(std::count(users.begin(), users.end(), "alice"), 1) << testing::PrintToString(users);
    const std::string heard = cluster[2].Poll(tom);
    const std::size_t lastIn = heard.rfind(chatwire::UserIn("alice"));
    const std::size_t lastOut = heard.rfind(chatwire::UserOut("alice"));
    ASSERT_NE(lastIn, std::string::npos) << heard;
    if (lastOut != std::string::npos) {
      EXPECT_LT(lastOut, lastIn) << heard;
    }
    // The winner leaves, so that the next round starts as this one did.
    const bool firstWon = cluster[0].LoggedInUsers() == Lines{"alice"};
    LoopbackClient& winner = firstWon ? first : second;
    winner.Send(Packet({"Code=Logout"}));
    (firstWon ? cluster[0] : cluster[1]).ReadUntilEnd(winner);
    cluster.Settle();
    EXPECT_EQ(cluster[2].Poll(tom).find(chatwire::UserOut("alice")) != std::string::npos, true);
  }
}

// Three senders on three nodes, broadcasting at once: every receiver, on
// every node, gets every broadcast once and all in one order.
TEST(ClusterRouter, BroadcastsFromEveryNodeArriveInOneOrder) {
  Cluster cluster(3);
  std::vector<LoopbackClient> senders;
  std::vector<LoopbackClient> receivers;
  for (std::size_t node = 0; node < 3; ++node) {
    senders.push_back(cluster[node].ConnectAs("sender" + std::to_string(node)));
    receivers.push_back(cluster[node].ConnectAs("receiver" + std::to_string(node)));
  }
  cluster.Settle();
  for (std::size_t node = 0; node < 3; ++node) cluster[node].Poll(receivers[node]);
  constexpr int kEach = 300;
  for (int i = 0; i < kEach; ++i) {
    for (std::size_t node = 0; node < 3; ++node)
      senders[node].Send(Packet({"SendTo=Other", "Msg=" + std::to_string(node) + "." + std::to_string(i)}));
    if (i % 50 == 49) cluster.Settle();
  }
  cluster.Settle();
  std::vector<Lines> orders(3);
  for (std::size_t node = 0; node < 3; ++node) {
    std::string all;
    // Polls until nothing more comes: every broadcast has been applied.
    for (std::string answer = cluster[node].Poll(receivers[node]); answer != "\a";
         answer = cluster[node].Poll(receivers[node]))
      all += answer;
    for (std::size_t at = all.find("Msg="); at != std::string::npos; at = all.find("Msg=", at + 1))
      orders[node].push_back(all.substr(at, all.find('\r', at) - at));
  }
  EXPECT_EQ(orders[0].size(), 3u * kEach);
  EXPECT_EQ(orders[1], orders[0]);
  EXPECT_EQ(orders[2], orders[0]);
}

// A login, a relay, a user list and a poll in one write: the answers come
// in the order a single server gives them, though each step makes a round
// trip through the order; a slow one too, through which the relay is on its
// way while the login's own notices are.
TEST(ClusterRouter, PacketsOfOneWriteKeepTheirOrderAcrossTheRoundTrip) {
  const std::string write = chatwire::Login("dave") + Packet({"SendTo=All", "Msg=first"}) +
                            Packet({"Code=AskUserList"}) + kPoll;
  ChatServer single;
  LoopbackClient alone = single.ConnectAs("erin");
  LoopbackClient first = single.Connect();
  first.Send(write);
  const Lines expected = single.ReadAnswers(first, 1);

  for (const auto latency : {0ms, 20ms}) {
    SCOPED_TRACE(latency.count());
    Cluster cluster(2);
    cluster.Hub().SetLatency(latency);
    LoopbackClient erin = cluster[1].ConnectAs("erin");
    cluster.Settle();
    LoopbackClient dave = cluster[0].Connect();
    dave.Send(write);
    EXPECT_EQ(cluster[0].ReadAnswers(dave, 1), expected);
  }
}

// A node that the cluster lets go of closes its connections; the others
// hear each of its users leave once.
TEST(ClusterRouter, ANodeLetGoOfClosesItsConnectionsAndItsUsersLeaveOnce) {
  Cluster cluster(2);
  LoopbackClient alice = cluster[0].ConnectAs("alice");
  LoopbackClient bob = cluster[1].ConnectAs("bob");
  cluster.Settle();
  cluster[0].Poll(alice);
  cluster.Log(1).Lose("test");
  const std::string lastBytes = cluster[1].ReadUntilEnd(bob);
  EXPECT_EQ(lastBytes, "") << "bob was told something after his node left";
  cluster.Settle();
  EXPECT_EQ(cluster[0].Poll(alice), chatwire::UserOut("bob") + "\a");
  EXPECT_EQ(cluster[0].Poll(alice), "\a");
  // The node that left is a new node now, and takes logins again.
  LoopbackClient again = cluster[1].ConnectAs("bob");
  cluster.Settle();
  EXPECT_EQ(cluster[0].Poll(alice), chatwire::UserIn("bob") + "\a");
}

// Cut off from the order, a node holds its senders back (they are not
// read) but answers polls; once it is back, what was held goes out once.
TEST(ClusterRouter, ACutOffNodeHoldsItsSendersAndLosesNothing) {
  Cluster cluster(2);
  LoopbackClient alice = cluster[0].ConnectAs("alice");
  LoopbackClient bob = cluster[1].ConnectAs("bob");
  LoopbackClient carol = cluster[0].ConnectAs("carol");
  cluster.Settle();
  cluster[0].Poll(alice);
  cluster[0].Poll(carol);
  cluster[1].Poll(bob);
  cluster.Log(0).SetWritable(false);
  alice.Send(Packet({"SendTo=All", "Msg=held"}) + kPoll);
  support::PumpFor(cluster.Loop(), 300ms);
  EXPECT_EQ(cluster[0].Poll(carol), "\a") << "a poll waited, or a relay went out while cut off";
  EXPECT_EQ(cluster[1].Poll(bob), "\a");
  EXPECT_EQ(alice.Available(), 0u) << "the poll behind the held relay was answered";
  cluster.Log(0).SetWritable(true);
  EXPECT_EQ(cluster[0].ReadAnswers(alice, 1), Lines{Packet({"SendTo=All", "Msg=held"}) + "\a"});
  cluster.Settle();
  EXPECT_EQ(cluster[1].Poll(bob), Packet({"SendTo=All", "Msg=held"}) + "\a");
  EXPECT_EQ(cluster[0].Poll(carol), Packet({"SendTo=All", "Msg=held"}) + "\a");
  EXPECT_EQ(cluster[1].Poll(bob), "\a");
}

}  // namespace
