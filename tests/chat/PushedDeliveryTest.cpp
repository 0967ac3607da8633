// Users of the web listener are pushed what is queued for them, one message
// a packet, without polling; one whose socket is full waits, and gets the
// rest once it reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using support::LoopbackClient;

class PushedDelivery : public ::testing::Test {
 protected:
  PushedDelivery() { server_.OpenWebListener(); }

  LoopbackClient ConnectWeb(std::string_view userID, LoopbackClient::Options options = {}) {
    return server_.ConnectWeb(userID, options);
  }

  // The payloads of the next count messages.
  std::vector<std::string> Await(LoopbackClient& client, std::size_t count) {
    std::vector<std::string> messages;
    for (webwire::Frame& frame : server_.ReadFrames(client, count)) messages.push_back(std::move(frame.payload));
    return messages;
  }

  // Relays count packets of sender's, each the head, its number and 1000
  // bytes, and waits until the server has taken them all; what each
  // recipient's message then carries.
  std::vector<std::string> RelayPadded(LoopbackClient& sender, std::string_view head, int count) {
    const std::string padding(1000, 'p');
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      std::string packet(head);
      packet.append(std::to_string(i)).append(padding);
      sender.Send(packet + "\x07");
      expected.push_back(packet + "\r\n");
    }
    const std::size_t raised = server_.RaisedPackets().size() + static_cast<std::size_t>(count);
    EXPECT_TRUE(support::PumpUntil(server_.Loop(), [&] {
      sender.FlushOutput();
      return sender.UnsentBytes() == 0 && server_.RaisedPackets().size() >= raised;
    }));
    support::PumpFor(server_.Loop(), std::chrono::milliseconds(50));
    return expected;
  }

  ChatServer server_;
};

TEST_F(PushedDelivery, WhatIsQueuedArrivesWithoutAPoll) {
  LoopbackClient web = ConnectWeb("web");
  LoopbackClient tcp = server_.ConnectAs("tcp");
  EXPECT_EQ(Await(web, 1), std::vector<std::string>{"UserID=tcp\r\nUserName=\r\nCode=UserIn\r\n"});
  // The policy document goes to TCP clients only.
  EXPECT_EQ(web.Received().find("cross-domain-policy"), std::string::npos);

  tcp.Send("SendTo=All\r\nText=one\x07SendTo=UserID\r\nSendTo.UserID=web\r\nText=two\x07");
  EXPECT_EQ(Await(web, 2), (std::vector<std::string>{"SendTo=All\r\nText=one\r\n",
                                                      "SendTo=UserID\r\nSendTo.UserID=web\r\nText=two\r\n"}));
  // A poll is still answered, after what is queued, with an empty message.
  web.Send(ClientFrames::Text(""));
  EXPECT_EQ(Await(web, 1), std::vector<std::string>{""});
}

TEST_F(PushedDelivery, AFullSocketGetsTheRestOnceItReads) {
  // A small window fills after a few packets; the rest waits in the queue.
  LoopbackClient web = ConnectWeb("slow", LoopbackClient::Options{4096});
  LoopbackClient tcp = server_.ConnectAs("tcp");
  Await(web, 1);
  constexpr int kPackets = 400;
  const std::vector<std::string> expected = RelayPadded(tcp, "SendTo=All\r\nText=", kPackets);
  // Every packet arrives once, in order, each its own message.
  EXPECT_EQ(Await(web, kPackets), expected);
}

TEST(PushedBigPacket, ABroadcastOfManyChunksArrivesAsOneMessage) {
  // Caps raised for a packet of 5 MB, which the broadcast log keeps in
  // some eighty chunks.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  TServerLimits limits = ChatServer::WithoutPacing();
  limits.maxRecvBuffer = 8 * kMiB;
  limits.maxSendBuffer = 16 * kMiB;
  limits.maxUnsentOutput = 16 * kMiB;
  ChatServer server;
  server.Packets().SetLimits(limits);
  server.OpenWebListener();
  LoopbackClient web = server.ConnectWeb("web");
  LoopbackClient tcp = server.ConnectAs("tcp");
  server.ReadFrames(web, 1);

  std::string packet = "SendTo=All\r\nText=";
  for (int i = 0; packet.size() < 5000000; ++i) packet.append("line ").append(std::to_string(i)).append(" ");
  tcp.Send(packet + "\x07");
  webwire::Reassembly peer;
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    tcp.FlushOutput();
    web.Available();
    while (const std::optional<webwire::Frame> frame = webwire::FirstFrame(web.Received())) {
      web.Take(frame->size);
      peer.Add(*frame);
    }
    return !peer.messages.empty() || peer.broken || web.Ending() != LoopbackClient::End::Open;
  })) << "of the broadcast, " << (peer.open ? peer.open->payload.size() : 0) << " bytes came";
  ASSERT_FALSE(peer.broken);
  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_EQ(peer.messages[0].opcode, webwire::kText);
  EXPECT_TRUE(peer.messages[0].payload == packet + "\r\n")
      << peer.messages[0].payload.size() << " bytes";
  // Delivered, the server waits for its sockets again: a loop that went on
  // writing would run event after event.
  EXPECT_LT(support::PumpFor(server.Loop(), std::chrono::milliseconds(200)), 20);
}

// A user whose socket takes pushes but who reads none of them has not shown
// that it reads: it holds no sender back, however long the attentive time,
// while one that polls gets the whole flood. Its queue meets its cap instead.
TEST_F(PushedDelivery, AUserThatReadsNothingHoldsNoSender) {
  TServerLimits limits;
  limits.attentiveMs = 60000;  // a hold would outlast the test
  server_.Packets().SetLimits(limits);
  LoopbackClient deaf = ConnectWeb("deaf", LoopbackClient::Options{4096});
  LoopbackClient reader = server_.ConnectAs("reader");
  LoopbackClient sender = server_.ConnectAs("sender");
  server_.Poll(reader);
  // Looked up afresh each step: its record goes once it has closed.
  auto deafInfo = [&] { return server_.Packets().FindUser("deaf"); };
  ASSERT_NE(deafInfo(), nullptr);
  std::string flood;
  std::size_t packets = 0;
  for (; flood.size() < 2 * limits.maxSendBuffer; ++packets) {
    std::string packet = "SendTo=Other\r\nN=";
    packet += std::to_string(packets);
    packet += "\r\nBody=";
    packet.append(60000, 'd');
    flood += packet + "\r\n\a";
  }
  sender.Send(flood);

  std::size_t received = 0;
  bool shownReading = false;
  reader.Send(kPoll);
  const bool done = support::PumpUntil(server_.Loop(), [&] {
    sender.FlushOutput();
    reader.Available();
    while (const std::optional<std::size_t> length = chatwire::PollAnswerLength(reader.Received())) {
      const std::string answer = reader.Take(*length);
      received += static_cast<std::size_t>(std::count(answer.begin(), answer.end(), '\a')) - 1;
      reader.Send(kPoll);
    }
    if (const TEasySocketInfo* deaf = deafInfo()) shownReading = shownReading || deaf->ShownReading;
    return received >= packets || server_.Packets().Counters().heldPauses > 0;
  }, 60s);
  EXPECT_TRUE(done) << received << " of " << packets << " packets came";
  EXPECT_EQ(server_.Packets().Counters().heldPauses, 0u) << "the user that reads nothing held the sender";
  EXPECT_FALSE(shownReading) << "pushes it never read counted as its polls";
  EXPECT_EQ(received, packets);
  EXPECT_EQ(deafInfo(), nullptr) << "the user that reads nothing outlived its caps";
}

// A web user displaced while its socket is full gets every message queued
// for it, then the reason, and only then the close frame: the page that
// sees the reason stays out instead of logging in again.
TEST_F(PushedDelivery, ADisplacedSlowReaderGetsItsMessagesTheReasonAndThenTheClose) {
  LoopbackClient web = ConnectWeb("slow", LoopbackClient::Options{4096});
  const int small = 16 * 1024;
  setsockopt(server_.Packets().Clients(0)->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  LoopbackClient tcp = server_.ConnectAs("tcp");
  Await(web, 1);
  constexpr int kPackets = 400;
  std::vector<std::string> expected = RelayPadded(tcp, "SendTo=UserID\r\nSendTo.UserID=slow\r\nText=", kPackets);
  ASSERT_GT(server_.Packets().Clients(0)->PendingOutput(), 0u) << "the socket took everything; the test shows nothing";

  LoopbackClient newer = server_.ConnectAs("slow");
  expected.push_back("Code=IDinUse\r\n");
  const std::vector<webwire::Frame> frames = server_.ReadFrames(web, expected.size() + 1);
  std::vector<std::string> messages;
  for (const webwire::Frame& frame : frames)
    if (frame.opcode == webwire::kText) messages.push_back(frame.payload);
  EXPECT_EQ(messages, expected);
  ASSERT_EQ(frames.size(), expected.size() + 1);
  EXPECT_EQ(frames.back().opcode, webwire::kClose);
  EXPECT_EQ(webwire::CloseCode(frames.back().payload), 1000);
  EXPECT_EQ(server_.LoggedInUsers(), (std::vector<std::string>{"tcp", "slow"}));
}

}  // namespace
