// Users of the web listener are pushed what is queued for them, one frame a
// packet, without polling; one whose socket is full waits, and gets the
// rest once it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"

namespace {

using support::LoopbackClient;

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The payloads of the whole server frames at the start of bytes, which
// loses them; a frame not yet whole stays.
std::vector<std::string> TakeMessages(std::string& bytes) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    std::size_t size = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
    std::size_t header = 2;
    if (size == 126) {
      if (bytes.size() - at < 4) break;
      size = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      header = 4;
    }
    EXPECT_LT(size, 65536u);
    if (bytes.size() - at < header + size) break;
    messages.push_back(bytes.substr(at + header, size));
    at += header + size;
  }
  bytes.erase(0, at);
  return messages;
}

class PushedDelivery : public ::testing::Test {
 protected:
  PushedDelivery() {
    server_.Main().FormDestroy();
    server_.Main().SetWebListener(0, {});
    server_.Main().FormCreate();
  }

  // A browser-like user: upgraded, logged in, its OkLogin taken.
  LoopbackClient ConnectWeb(std::string_view userID, LoopbackClient::Options options = {}) {
    LoopbackClient client(*server_.Main().WebPort(), options);
    client.Send(kUpgrade + ClientFrames::Text("Code=Login\r\nUserID=" + std::string(userID)));
    EXPECT_TRUE(support::PumpUntil(server_.Loop(), [&] {
      const std::size_t available = client.Available();
      const std::size_t end = client.Received().find("\r\n\r\n");
      return end != std::string::npos && available > end + 4;
    }));
    const std::string head = client.Take(client.Received().find("\r\n\r\n") + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    const std::vector<std::string> ok = Await(client, 1);
    EXPECT_EQ(ok, std::vector<std::string>{"UserID=" + std::string(userID) + "\r\nUserName=\r\nCode=OkLogin\r\n"});
    return client;
  }

  std::vector<std::string> Await(LoopbackClient& client, std::size_t count) {
    std::vector<std::string> messages;
    std::string bytes;
    EXPECT_TRUE(support::PumpUntil(server_.Loop(), [&] {
      client.Available();
      bytes += client.Take(client.Received().size());
      for (std::string& message : TakeMessages(bytes)) messages.push_back(std::move(message));
      return messages.size() >= count;
    })) << messages.size() << " of " << count;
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

}  // namespace
