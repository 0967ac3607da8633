// The chat service over a router that answers claims and user lists later,
// as one shared between nodes would: a login parks its connection until
// its claim is answered, and what the client sent behind it is then served
// in the order a single node serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/LateRouter.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;
using Lines = std::vector<std::string>;

// A chat server whose router is a TLateRouter, and that router.
struct LateScene {
  TLateRouter* router = nullptr;
  ChatServer server{nullptr, [this](TServerSocket& sockets, const TServerLimits& limits, TRelayCounters& counters) {
                      auto late = std::make_unique<TLateRouter>(sockets, limits, counters);
                      router = late.get();
                      return std::unique_ptr<TRouter>(std::move(late));
                    }};
};

// What each client heard once a newer login of alice, with a broadcast, a
// user list and polls behind it in the same write, has been served.
struct Heard {
  std::vector<std::string> newer;
  std::string older;
  std::string tom;
  Lines users;
};

// The newer login's bytes: its poll comes right behind the login, so its
// answer shows whether anything was served before the login was done.
const std::string kNewerLogin = chatwire::Login("alice") + kPoll + Packet({"SendTo=All", "Msg=after"}) +
                                Packet({"Code=AskUserList"}) + kPoll;

// With late set, every claim and list is held until the test has checked
// that nothing of the connection's was served meanwhile, while others were.
Heard Displace(ChatServer& server, TLateRouter* late) {
  LoopbackClient older = server.ConnectAs("alice");
  LoopbackClient tom = server.ConnectAs("tom");
  LoopbackClient newer = server.Connect();
  Heard heard;
  if (!late) {
    newer.Send(kNewerLogin);
    heard.newer = server.ReadAnswers(newer, 2);
  } else {
    const std::uint64_t olderOrder = server.Packets().FindUser("alice")->ConnectionOrder;
    late->SetHolding(true);
    newer.Send(kNewerLogin);
    EXPECT_TRUE(support::PumpUntil(server.Loop(), [&] { return late->Held() == 1; })) << "no claim came";
    EXPECT_EQ(server.Poll(tom), "\a") << "another connection waited for the claim";
    support::PumpFor(server.Loop(), 50ms);
    EXPECT_EQ(newer.Available(), 0u) << "served before its claim was answered";
    EXPECT_EQ(server.LoggedInUsers(), (Lines{"alice", "tom"})) << "the older login went before the answer";
    EXPECT_EQ(late->Held(), 1u) << "a packet behind the login reached the router";

    EXPECT_TRUE(late->AnswerNext());
    heard.newer = server.ReadAnswers(newer, 1);
    EXPECT_TRUE(support::PumpUntil(server.Loop(), [&] { return late->Held() == 1; })) << "no user list was asked";
    support::PumpFor(server.Loop(), 50ms);
    EXPECT_EQ(newer.Available(), 0u) << "the poll behind the list was answered before the list";
    EXPECT_TRUE(late->AnswerNext());
    const std::vector<std::string> rest = server.ReadAnswers(newer, 1);
    heard.newer.insert(heard.newer.end(), rest.begin(), rest.end());

    const std::vector<TClaimResult>& claims = late->ClaimResults();
    EXPECT_EQ(claims.size(), 3u) << "the two logins before, then this one";
    if (claims.size() == 3) {
      EXPECT_FALSE(claims[0].displaced);
      EXPECT_FALSE(claims[1].displaced);
      EXPECT_EQ(claims[2].displaced, (TSessionRef{TSessionRef::kLocalNode, olderOrder}));
    }
  }
  heard.older = server.ReadUntilEnd(older);
  heard.tom = server.Poll(tom);
  heard.users = server.LoggedInUsers();
  return heard;
}

TEST(LateAnswer, ALoginAnsweredLaterKeepsTheOrderOfOneNode) {
  ChatServer local;
  const Heard expected = Displace(local, nullptr);
  ASSERT_EQ(expected.newer.size(), 2u);
  EXPECT_EQ(expected.newer[0], chatwire::OkLogin("alice") + "\a");
  EXPECT_EQ(expected.older, chatwire::UserIn("tom") + "Code=IDinUse\r\n\a");
  EXPECT_EQ(expected.tom, chatwire::UserOut("alice") + chatwire::UserIn("alice") + Packet({"SendTo=All", "Msg=after"}) +
                              "\a");

  LateScene late;
  const Heard heard = Displace(late.server, late.router);
  EXPECT_EQ(heard.newer, expected.newer);
  EXPECT_EQ(heard.older, expected.older);
  EXPECT_EQ(heard.tom, expected.tom);
  EXPECT_EQ(heard.users, expected.users);
  EXPECT_EQ(heard.users, (Lines{"tom", "alice"}));
}

// A connection that closes while its claim is out was never logged in: the
// claim is forgotten, its departure names no user, and the older login of
// the ID stays.
TEST(LateAnswer, ALoginClosedBeforeItsAnswerLeavesTheOlderOneIn) {
  LateScene late;
  LoopbackClient older = late.server.ConnectAs("alice");
  LoopbackClient tom = late.server.ConnectAs("tom");
  LoopbackClient newer = late.server.Connect();
  late.router->SetHolding(true);
  newer.Send(chatwire::Login("alice") + kPoll);
  EXPECT_TRUE(support::PumpUntil(late.server.Loop(), [&] { return late.router->Held() == 1; }));
  // Closed between turns, as the idle sweep closes: the claim must be gone
  // before the record's end of turn, not only once it is freed.
  late.server.Packets().Clients(2)->Close();
  EXPECT_EQ(late.router->Held(), 0u) << "the claim outlived its connection's close";
  EXPECT_FALSE(late.router->AnswerNext());
  late.server.AwaitClientCount(2);
  EXPECT_EQ(late.server.Poll(tom), chatwire::UserOut("") + "\a");
  EXPECT_EQ(late.server.LoggedInUsers(), (Lines{"alice", "tom"}));
  EXPECT_EQ(late.server.Poll(older), chatwire::UserIn("tom") + chatwire::UserOut("") + "\a");
}

// Through a shared order a relay is in place only once it comes back: the
// sender's poll behind it waits for that, so that its answer holds the
// relay's own copy as on one node, while another client is served.
TEST(LateAnswer, APollWaitsForTheRelaysSentBeforeIt) {
  const std::string relayAndPoll = Packet({"SendTo=All", "Msg=one"}) + kPoll;
  ChatServer local;
  LoopbackClient first = local.ConnectAs("alice");
  LoopbackClient second = local.ConnectAs("tom");
  first.Send(relayAndPoll);
  const std::vector<std::string> expected = local.ReadAnswers(first, 1);
  ASSERT_EQ(expected, (std::vector<std::string>{chatwire::UserIn("tom") + Packet({"SendTo=All", "Msg=one"}) + "\a"}));

  LateScene late;
  LoopbackClient alice = late.server.ConnectAs("alice");
  LoopbackClient tom = late.server.ConnectAs("tom");
  late.router->SetHoldingRelays(true);
  alice.Send(relayAndPoll);
  EXPECT_TRUE(support::PumpUntil(late.server.Loop(), [&] { return late.router->Held() == 2; }))
      << "the relay and the poll behind it are not both waiting";
  EXPECT_EQ(late.server.Poll(tom), "\a") << "another connection waited for the relay";
  support::PumpFor(late.server.Loop(), 50ms);
  EXPECT_EQ(alice.Available(), 0u) << "the poll was answered before its relay was in place";
  EXPECT_TRUE(late.router->AnswerNext());
  EXPECT_TRUE(late.router->AnswerNext());
  EXPECT_EQ(late.server.ReadAnswers(alice, 1), expected);
  EXPECT_EQ(late.server.Poll(tom), Packet({"SendTo=All", "Msg=one"}) + "\a");
}

}  // namespace
