// Users of the web listener are pushed what is queued for them, one frame a
// packet, without polling; one whose socket is full waits, and gets the
// rest once it reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"

namespace {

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
  const std::string padding(1000, 'p');
  std::vector<std::string> expected;
  for (int i = 0; i < kPackets; ++i) {
    const std::string packet = "SendTo=All\r\nText=" + std::to_string(i) + padding;
    tcp.Send(packet + "\x07");
    expected.push_back(packet + "\r\n");
  }
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    tcp.FlushOutput();
    return tcp.UnsentBytes() == 0 && server_.RaisedPackets().size() >= 2 + kPackets;
  }));
  support::PumpFor(server_.Loop(), std::chrono::milliseconds(50));
  // Every packet arrives once, in order, each its own message.
  EXPECT_EQ(Await(web, kPackets), expected);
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
  const std::string padding(1000, 'p');
  std::vector<std::string> expected;
  for (int i = 0; i < kPackets; ++i) {
    std::string packet = "SendTo=UserID\r\nSendTo.UserID=slow\r\nText=";
    packet.append(std::to_string(i)).append(padding);
    tcp.Send(packet + "\x07");
    expected.push_back(packet + "\r\n");
  }
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    tcp.FlushOutput();
    return tcp.UnsentBytes() == 0 && server_.RaisedPackets().size() >= 2 + kPackets;
  }));
  support::PumpFor(server_.Loop(), std::chrono::milliseconds(50));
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
