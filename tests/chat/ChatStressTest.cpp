// A thousand logged-in clients broadcast one message each; every client
// must receive all of them, once each, in the one order the server relayed
// them. The clients are non-blocking sockets driven between steps of the
// server's loop, all on this thread.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopDriver.h"

namespace {

using support::LoopbackClient;

constexpr int kClients = 1000;
// The listener's backlog holds 5 pending connections: connect a few at a
// time and let the server accept them, so that no handshake is dropped.
constexpr int kBatch = 4;
// A bound for a hang, far above the few seconds the test takes.
constexpr std::chrono::seconds kWatchdog{60};

constexpr std::string_view kMessageHead = "SendTo=All\r\nMsg=";

// One client and what it has made of the bytes it received.
struct Member {
  explicit Member(int port) : client(port) {}

  LoopbackClient client;
  bool greeted = false;
  bool pollPending = false;
  bool loggedIn = false;
  int userIns = 0;
  std::vector<int> messages;
  std::vector<std::string> unexpected;

  void Poll() {
    client.Send(chatwire::kPoll);
    pollPending = true;
  }

  // Takes every complete packet that has arrived, with one cut at the end
  // rather than one per packet: a poll answer may hold a thousand.
  void Read() {
    client.Available();
    if (!greeted) {
      if (client.Received().size() < support::kGreeting.size()) return;
      if (client.Take(support::kGreeting.size()) != support::kGreeting) unexpected.push_back("greeting");
      greeted = true;
    }
    const std::string_view bytes = client.Received();
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find(chatwire::kEnd, start)) != std::string_view::npos;
         start = end + 1)
      Classify(bytes.substr(start, end - start));
    client.Take(start);
  }

  void Classify(std::string_view packet) {
    int message = 0;
    if (packet.empty()) {
      pollPending = false;
    } else if (packet.starts_with(kMessageHead) && packet.ends_with("\r\n") &&
               std::from_chars(packet.data() + kMessageHead.size(), packet.data() + packet.size(), message)
                       .ec == std::errc()) {
      messages.push_back(message);
    } else if (packet.ends_with("\r\nCode=OkLogin\r\n")) {
      loggedIn = true;
    } else if (packet.ends_with("\r\nCode=UserIn\r\n")) {
      ++userIns;
    } else {
      unexpected.emplace_back(packet);
    }
  }
};

// Steps the server and the clients until every client is satisfied; a
// client that is not and has no poll under way polls again.
testing::AssertionResult Drive(ChatServer& server, std::vector<Member>& members,
                               const std::function<bool(const Member&)>& satisfied) {
  return support::PumpUntil(
      server.Loop(),
      [&] {
        bool all = true;
        for (Member& member : members) {
          member.Read();
          if (satisfied(member)) continue;
          all = false;
          if (!member.pollPending) member.Poll();
        }
        return all;
      },
      kWatchdog);
}

rlim_t HardDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

TEST(ChatStress, EveryClientReceivesEveryBroadcastOnceInTheRelayOrder) {
  // Each client holds two descriptors in this process: its own and the
  // server's end. The soft limit goes up to the hard one for the test.
  ASSERT_GE(HardDescriptorLimit(), rlim_t{2 * kClients + 64}) << "too few descriptors for the test";
  support::DescriptorLimit descriptors(HardDescriptorLimit());
  ChatServer server;
  // The test may outlast an idle period on a slow machine; the sweep is not
  // what it is about.
  server.Main().Timer->SetEnabled(false);

  std::vector<Member> members;
  members.reserve(kClients);
  for (int i = 0; i < kClients; i += kBatch) {
    for (int j = i; j < std::min(i + kBatch, kClients); ++j) {
      members.emplace_back(server.Packets().BoundPort());
      members.back().client.Send(chatwire::Login("user" + std::to_string(j)));
    }
    ASSERT_TRUE(support::PumpUntil(
        server.Loop(), [&] { return server.Packets().ClientCount() == static_cast<int>(members.size()); },
        kWatchdog));
  }
  ASSERT_TRUE(Drive(server, members, [](const Member& m) { return m.loggedIn && !m.pollPending; }));

  for (int i = 0; i < kClients; ++i) {
    members[i].client.Send(chatwire::Packet({"SendTo=All", "Msg=" + std::to_string(i)}));
    members[i].Poll();
  }
  ASSERT_TRUE(Drive(server, members, [](const Member& m) {
    return m.messages.size() >= static_cast<std::size_t>(kClients) && !m.pollPending;
  }));
  // One poll more: nothing may be left over.
  for (Member& member : members) member.Poll();
  ASSERT_TRUE(Drive(server, members, [](const Member& m) { return !m.pollPending; }));

  std::vector<int> everyMessage(kClients);
  std::iota(everyMessage.begin(), everyMessage.end(), 0);
  const std::vector<int>& relayOrder = members[0].messages;
  std::vector<int> sorted = relayOrder;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, everyMessage) << "the first client did not get each message exactly once";
  int userIns = 0;
  for (int i = 0; i < kClients; ++i) {
    const Member& member = members[i];
    userIns += member.userIns;
    if (member.messages != relayOrder || !member.unexpected.empty()) {
      ADD_FAILURE() << "client " << i << " received " << member.messages.size() << " messages "
                    << (member.messages == relayOrder ? "in the relay order" : "not in the relay order")
                    << " and " << member.unexpected.size() << " unexpected packets";
      break;
    }
  }
  // Each login is announced to everyone who logged in before it.
  EXPECT_EQ(userIns, kClients * (kClients - 1) / 2);
}

}  // namespace
