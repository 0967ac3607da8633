// How connections leave, and what the users who stay are told: a peer
// reset, the idle sweep, and a client whose send queue grows past its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"

namespace {

using chatwire::kPoll;
using chatwire::Packet;
using chatwire::UserIn;
using chatwire::UserOut;
using support::LoopbackClient;
using Lines = std::vector<std::string>;

// A connection that ends with a reset leaves like any other: the users who
// stay are told, and it is gone from routing and from the user list.
TEST(Departure, PeerResetOfALoggedInUserIsAnnounced) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);

  bob.Reset();
  server.AwaitClientCount(1);

  EXPECT_EQ(server.Poll(ann), UserOut("bob") + "\a");
  EXPECT_EQ(server.Exchange(ann, Packet({"Code=AskUserList"}) + kPoll),
            "Code=UserList\r\nUserID=ann\r\nUserName=\nend.\n\r\n\a\a");
  EXPECT_EQ(server.Exchange(ann, Packet({"SendTo=UserID", "SendTo.UserID=bob"}) + kPoll), "\a");
  LoopbackClient back = server.ConnectAs("bob");
  EXPECT_EQ(server.Poll(ann), UserIn("bob") + "\a");
}

// Connections are checked from the newest down, logged in or not, and one
// tick closes all that are silent for 30000 ms or more.
TEST(IdleSweep, ClosesEverySilentConnectionInOneTickNewestFirst) {
  support::FakeTick tick(1'000'000);
  ChatServer server;
  server.Main().Timer->SetEnabled(false);  // the test gives the one tick itself
  LoopbackClient watcher = server.ConnectAs("watcher");
  LoopbackClient s1 = server.ConnectAs("s1");
  LoopbackClient guest = server.Connect();
  LoopbackClient s3 = server.ConnectAs("s3");
  LoopbackClient recent = server.ConnectAs("recent");
  tick.Advance(1);
  EXPECT_EQ(server.Poll(watcher), UserIn("s1") + UserIn("s3") + UserIn("recent") + "\a");
  server.Poll(recent);
  // s1, the guest and s3 have now been silent for 30000 ms, the other two
  // for 29999 ms.
  tick.Advance(29999);

  server.Main().TimerTimer(*server.Main().Timer);
  server.Loop().EndTurn();  // as the loop does after every turn

  // What waited in their queues goes with them.
  EXPECT_EQ(server.ReadUntilEnd(s1), "");
  EXPECT_EQ(server.ReadUntilEnd(guest), "");
  EXPECT_EQ(server.ReadUntilEnd(s3), "");
  const std::string departures = UserOut("s3") + UserOut("") + UserOut("s1") + "\a";
  EXPECT_EQ(server.Poll(watcher), departures);
  EXPECT_EQ(server.Poll(recent), departures);
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"watcher", "recent"}));
}

// Packets to relay that add up to sizes: each packet is ended by CR LF and
// becomes one queue entry of its size once the server adds the terminator.
std::string FloodOfSizes(const std::vector<std::size_t>& entrySizes) {
  const std::string head = "SendTo=Other\r\nD=";
  std::string flood;
  for (std::size_t size : entrySizes) flood += head + std::string(size - head.size() - 3, 'x') + "\r\n\a";
  return flood;
}

// A logged-in client that never polls may have a full queue but not more:
// the packet that would pass the cap closes it through the ordinary path.
TEST(SendQueueCap, ClosesTheClientWhoseQueueWouldPassIt) {
  ChatServer server;
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  const std::size_t cap = server.Packets().Limits().maxSendBuffer;
  LoopbackClient sleeper = server.ConnectAs("sleeper");
  LoopbackClient flooder = server.ConnectAs("flooder");
  const TEasySocketInfo* queue = TEasyServerSocket::InfoOf(*server.Packets().Clients(0));
  constexpr std::size_t kEntry = 64 * 1024;
  std::size_t room = cap - UserIn("flooder").size();
  std::vector<std::size_t> sizes;
  for (; room > 0; room -= sizes.back()) sizes.push_back(std::min(room, kEntry));
  ASSERT_GT(sizes.back(), std::size_t{20}) << "the last entry must hold a whole packet";

  flooder.Send(FloodOfSizes(sizes) + kPoll);
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    flooder.FlushOutput();
    return flooder.Available() > 0;
  }));
  EXPECT_EQ(flooder.Take(1), "\a");
  ASSERT_EQ(TEasyServerSocket::InfoOf(*server.Packets().Clients(0)), queue) << "closed at the cap itself";
  EXPECT_EQ(queue->QueuedSize(), cap);

  EXPECT_EQ(server.Exchange(flooder, Packet({"SendTo=Other"}) + kPoll), UserOut("sleeper") + "\a");
  EXPECT_EQ(server.ReadUntilEnd(sleeper), "") << "the queue is dropped, not sent";
  EXPECT_EQ(server.LoggedInUsers(), Lines{"flooder"});
}

// The cap can also close the sender itself, while its own packet is being
// relayed to it. A connection that is gone by then must not go on to run
// the packet's command: here, a login that would throw out another user.
TEST(SendQueueCap, SenderClosedWhileItsPacketIsRelayedRunsNoCommand) {
  ChatServer server;
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  LoopbackClient victim = server.ConnectAs("victim");
  LoopbackClient watcher = server.ConnectAs("watcher");
  LoopbackClient hoarder = server.ConnectAs("hoarder");
  server.Poll(victim);
  server.Poll(watcher);
  const std::string toSelf = "SendTo=UserID\r\nSendTo.UserID=hoarder\r\n";
  const std::string login = toSelf + "Code=Login\r\nUserID=victim\r\n\a";
  // Fillers that leave the hoarder's queue one byte short of taking the
  // login's own copy.
  auto filler = [&](std::size_t size) {
    return toSelf + "D=" + std::string(size - toSelf.size() - 5, 'x') + "\r\n\a";
  };
  const std::size_t target = server.Packets().Limits().maxSendBuffer - login.size() + 1;
  std::string flood;
  while (target - flood.size() >= 2 * 64 * 1024) flood += filler(64 * 1024);
  flood += filler((target - flood.size()) / 2);
  flood += filler(target - flood.size());
  ASSERT_EQ(flood.size(), target);

  hoarder.Send(flood + login);
  EXPECT_EQ(server.ReadUntilEnd(hoarder), "");

  EXPECT_EQ(server.Poll(watcher), UserOut("hoarder") + "\a");
  EXPECT_EQ(server.Poll(victim), UserOut("hoarder") + "\a") << "the closed sender's login displaced victim";
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"victim", "watcher"}));
}

}  // namespace
