// The metrics follow the traffic: every count moves by exactly what the
// clients did and saw.
#include <gtest/gtest.h>

#include <string>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/MetricsValue.h"
#include "tests/support/LoopbackClient.h"

namespace {

using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;

TEST(Metrics, CountTheTrafficAsTheClientsSawIt) {
  ChatServer server;
  const auto value = [&](const std::string& series) {
    return MetricsValue(server.Main().MetricsText(), series).value_or(-1);
  };
  std::string sent;      // by the clients
  std::string received;  // by them, greetings included
  const auto exchange = [&](LoopbackClient& client, const std::string& bytes) {
    sent += bytes;
    received += server.Exchange(client, bytes);
  };

  LoopbackClient ann = server.Connect();
  LoopbackClient bob = server.Connect();
  received += support::kGreeting;
  received += support::kGreeting;
  exchange(ann, chatwire::Login("ann") + kPoll);
  exchange(bob, chatwire::Login("bob") + kPoll);
  exchange(ann, kPoll);  // bob's arrival
  exchange(ann, Packet({"SendTo=All", "Text=hi"}) + kPoll);
  exchange(ann, Packet({"SendTo=Other", "Text=hi"}) + kPoll);
  exchange(ann, Packet({"SendTo=UserID", "SendTo.UserID=bob", "Text=hi"}) + kPoll);

  EXPECT_EQ(value("chat_relay_users_logged_in"), 2);
  EXPECT_EQ(value("chat_relay_connections{listener=\"chat\",transport=\"tcp\"}"), 2);
  EXPECT_EQ(value("chat_relay_connections_accepted_total{listener=\"chat\"}"), 2);
  // Three relays wait for bob, who has not polled since.
  const TEasySocketInfo& bobs = *TEasyServerSocket::InfoOf(*server.Packets().Clients(1));
  EXPECT_GT(bobs.QueuedSize(), 0u);
  EXPECT_EQ(value("chat_relay_queued_bytes"), static_cast<double>(bobs.QueuedSize()));
  EXPECT_GT(value("chat_relay_broadcast_log_bytes"), 0);

  exchange(bob, kPoll);
  sent += Packet({"Code=Logout"});
  bob.Send(Packet({"Code=Logout"}));
  server.AwaitClientCount(1);

  // Two logins, seven polls, three relays and the logout.
  EXPECT_EQ(value("chat_relay_received_packets_total"), 13);
  EXPECT_EQ(value("chat_relay_polls_total"), 7);
  // Direct: the two OkLogin notices and the relay to bob. Broadcast: bob's
  // arrival and departure, and the relays to all and to the others. (Ann's
  // arrival had nobody to reach.) The broadcasts reached 1, 1, 2 and 1
  // queues.
  EXPECT_EQ(value("chat_relay_sent_packets_total{route=\"direct\"}"), 3);
  EXPECT_EQ(value("chat_relay_sent_packets_total{route=\"broadcast\"}"), 4);
  EXPECT_EQ(value("chat_relay_deliveries_total"), 8);
  EXPECT_EQ(value("chat_relay_received_bytes_total"), static_cast<double>(sent.size()));
  EXPECT_EQ(value("chat_relay_sent_bytes_total"), static_cast<double>(received.size()));
  EXPECT_EQ(value("chat_relay_connections_closed_total{cause=\"logout\"}"), 1);
  EXPECT_EQ(value("chat_relay_users_logged_in"), 1);
  EXPECT_EQ(value("chat_relay_connections{listener=\"chat\",transport=\"tcp\"}"), 1);
  EXPECT_GT(value("chat_relay_loop_turns_total"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_max_fds"), 2);
}

}  // namespace
