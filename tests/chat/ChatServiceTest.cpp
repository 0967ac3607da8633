// The chat service over the packet server alone: no window, the events
// bound by the test as an owner binds them.
#include "chat/ChatService.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/chat/ChatWire.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;
using support::PumpUntil;

class ChatServiceTest : public testing::Test {
 protected:
  ChatServiceTest() {
    server_.OnClientConnected = [this](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
      service_.ClientConnected(socket, info);
    };
    server_.OnClientDisconnected = [this](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
      service_.ClientDisconnected(socket, info);
    };
    server_.OnClientDisplaced = [this](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
      service_.ClientDisplaced(socket, info);
    };
    server_.OnReceivePacket = [this](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info,
                                     TStringList& packet) { service_.ReceivePacket(socket, info, packet); };
    server_.SetPort(0);
    server_.Open();
  }
  ~ChatServiceTest() override {
    service_.Shutdown();
    server_.Close();
  }

  // A new client, accepted; its greeting is left for the test to take.
  LoopbackClient Connect() {
    const int before = server_.ClientCount();
    LoopbackClient client(server_.BoundPort());
    EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == before + 1; }));
    return client;
  }

  LoopbackClient ConnectAs(std::string_view userID) {
    LoopbackClient client = Connect();
    EXPECT_EQ(ReadGreeting(client), support::kGreeting);
    EXPECT_EQ(Exchange(client, chatwire::Login(userID) + kPoll), chatwire::OkLogin(userID) + chatwire::kEnd);
    return client;
  }

  std::string ReadGreeting(LoopbackClient& client) {
    EXPECT_TRUE(PumpUntil(loop_, [&] { return client.Available() >= support::kGreeting.size(); })) << "no greeting";
    return client.Take(support::kGreeting.size());
  }

  // Sends bytes, which should end in a poll, and takes its answer.
  std::string Exchange(LoopbackClient& client, std::string_view bytes) {
    client.Send(bytes);
    std::optional<std::size_t> length;
    EXPECT_TRUE(PumpUntil(loop_, [&] {
      client.FlushOutput();
      client.Available();
      length = chatwire::PollAnswerLength(client.Received());
      return length.has_value() || client.Ending() != LoopbackClient::End::Open;
    })) << "no poll answer";
    return client.Take(length.value_or(client.Received().size()));
  }

  std::string ReadUntilEnd(LoopbackClient& client) {
    EXPECT_TRUE(PumpUntil(loop_, [&] {
      client.Available();
      return client.Ending() != LoopbackClient::End::Open;
    })) << "the server kept the connection open";
    return client.Take(client.Received().size());
  }

  support::DescriptorLeakCheck leaks_;
  support::FakeTick tick_{50000};
  EventLoop loop_;
  TEasyServerSocket server_{loop_};
  TChatService service_{loop_, server_};
};

// The whole login: the older session of the ID hears why and closes, the
// others hear it leave before they hear the newer login, and what the newer
// connection sent behind its login is served after its OkLogin.
TEST_F(ChatServiceTest, ALoginDisplacesTheOlderSessionBeforeItIsAnnounced) {
  LoopbackClient older = ConnectAs("alice");
  LoopbackClient tom = ConnectAs("tom");
  EXPECT_EQ(Exchange(older, kPoll), chatwire::UserIn("tom") + chatwire::kEnd);

  LoopbackClient newer = Connect();
  EXPECT_EQ(ReadGreeting(newer), support::kGreeting);
  EXPECT_EQ(Exchange(newer, chatwire::Login("alice") + Packet({"Code=AskUserList"}) + kPoll),
            chatwire::OkLogin("alice") +
                "Code=UserList\r\nUserID=tom\r\nUserName=\nend.\nUserID=alice\r\nUserName=\nend.\n\r\n\a\a");
  EXPECT_EQ(ReadUntilEnd(older), "Code=IDinUse\r\n\a");
  EXPECT_EQ(Exchange(tom, kPoll), chatwire::UserOut("alice") + chatwire::UserIn("alice") + chatwire::kEnd);

  // A logout closes the connection, and its departure is announced.
  newer.Send(Packet({"Code=Logout"}));
  EXPECT_EQ(ReadUntilEnd(newer), "");
  EXPECT_EQ(Exchange(tom, kPoll), chatwire::UserOut("alice") + chatwire::kEnd);
}

// The owner decides which listeners go without the greeting; the service
// asks about the listener each connection came in by.
TEST_F(ChatServiceTest, AQuietListenerIsNotGreeted) {
  std::vector<int> asked;
  service_.IsQuietListener = [&](int listener) {
    asked.push_back(listener);
    return true;
  };
  LoopbackClient client = Connect();
  EXPECT_EQ(asked, (std::vector<int>{0}));
  EXPECT_EQ(Exchange(client, chatwire::Login("ann") + kPoll), chatwire::OkLogin("ann") + chatwire::kEnd)
      << "the greeting came, or the login was not served";
}

// The sweep closes a connection that has been silent past the idle limit,
// and the others hear that its user left.
TEST_F(ChatServiceTest, TheSweepClosesASilentUser) {
  LoopbackClient quiet = ConnectAs("quiet");
  tick_.Advance(20000);
  LoopbackClient talker = ConnectAs("talker");
  tick_.Advance(10000);
  service_.Sweep();
  EXPECT_EQ(ReadUntilEnd(quiet), "");
  EXPECT_EQ(Exchange(talker, kPoll), chatwire::UserOut("quiet") + chatwire::kEnd);
  EXPECT_EQ(server_.ClientCount(), 1);
}

}  // namespace
