// How the bytes of one read are cut into packets and handled: polls,
// packets before and after them, a command that closes the connection, and
// a failure in the chat service.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/ScriptedAccounts.h"
#include "tests/support/LoopDriver.h"

namespace {

using chatwire::kPoll;
using chatwire::Packet;
using chatwire::UserOut;
using support::LoopbackClient;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

TEST(PacketLoop, HandlesSeveralPacketsInOrderBeforeThePollInTheSameRead) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  const std::string first = Packet({"SendTo=All", "N=1"});
  const std::string ask = Packet({"Code=AskUserList"});
  const std::string second = Packet({"SendTo=All", "N=2"});

  const std::string answer = server.Exchange(ann, first + ask + second + kPoll);

  // The copies relayed to the sender itself are already in the answer.
  EXPECT_EQ(answer, first +
                        "Code=UserList\r\nUserID=ann\r\nUserName=\nend.\nUserID=bob\r\nUserName=\nend.\n"
                        "\r\n\a" +
                        second + "\a");
  EXPECT_EQ(server.RaisedPackets(), (std::vector<Lines>{{"Code=Login", "UserID=ann"},
                                                        {"Code=Login", "UserID=bob"},
                                                        {"SendTo=All", "N=1"},
                                                        {"Code=AskUserList"},
                                                        {"SendTo=All", "N=2"}}));
  EXPECT_EQ(server.Poll(bob), first + second + "\a");
}

// What follows a poll in the same write is handled once the poll has been
// answered, in order, without the client writing again: each poll gets an
// answer of its own, and each answer's bytes are what they always were.
TEST(PacketLoop, PacketsBehindAPollAreHandledWithoutMoreBytes) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  const std::string first = Packet({"SendTo=All", "N=1"});
  const std::string second = Packet({"SendTo=Other", "N=2"});

  ann.Send(kPoll + first + kPoll + kPoll + second);
  // Nothing more is written by ann: the three answers and bob's copies come
  // of what was sent.
  EXPECT_EQ(server.ReadAnswers(ann, 3), (std::vector<std::string>{"\a", first + "\a", "\a"}));
  EXPECT_EQ(server.Poll(bob), first + second + "\a");
  EXPECT_EQ(server.Poll(ann), "\a") << "a packet to the others came back to its sender";
}

// Many messages behind one poll all arrive, with no later write to carry
// them in.
TEST(PacketLoop, ManyMessagesBehindAPollAllArrive) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  std::string burst = kPoll;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string message = Packet({"SendTo=UserID", "SendTo.UserID=bob", "N=" + std::to_string(i)});
    burst += message;
    expected += message;
  }
  ann.Send(burst);
  EXPECT_EQ(server.ReadAnswers(ann, 1), std::vector<std::string>{"\a"});

  std::string received;
  while (received.size() < expected.size()) {
    const std::string answer = server.Poll(bob);
    ASSERT_NE(answer, "") << "bob's connection ended";
    received += answer.substr(0, answer.size() - 1);
  }
  EXPECT_EQ(received, expected);
}

// Packets sent before the client closes its side are handled before its
// departure, those behind a poll among them: the message is relayed and
// the logout is the way it leaves.
TEST(PacketLoop, PacketsBehindAPollBeforeTheClientsCloseAreHandled) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  server.Poll(bob);
  const std::string message = Packet({"SendTo=Other", "Msg=bye"});
  const std::size_t raisedBefore = server.RaisedPackets().size();

  ann.Send(kPoll + message + Packet({"Code=Logout"}));
  ann.Close();

  server.AwaitClientCount(1);
  EXPECT_EQ(server.Poll(bob), message + UserOut("ann") + "\a");
  ASSERT_EQ(server.RaisedPackets().size(), raisedBefore + 2);
  EXPECT_EQ(server.RaisedPackets().back(), Lines{"Code=Logout"});
}

TEST(PacketLoop, BytesWithoutTerminatorWaitForTheRestOfThePacket) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  ann.Send("SendTo=All\r\nMsg=he");
  const TEasySocketInfo* record = TEasyServerSocket::InfoOf(*server.Packets().Clients(0));
  ASSERT_TRUE(
      support::PumpUntil(server.Loop(), [&] { return record->RecvBuffer() == "SendTo=All\r\nMsg=he"; }));

  EXPECT_EQ(server.Exchange(ann, "llo\r\n\a"s + kPoll), "SendTo=All\r\nMsg=hello\r\n\a\a");
}

// Packets that hold bytes are never polls, even when they parse into
// nothing: they are handed to the chat service and get no answer.
struct NotAPollCase {
  const char* name;
  std::string packet;
  Lines raised;
};

void PrintTo(const NotAPollCase& c, std::ostream* os) { *os << c.name; }

class NotAPoll : public testing::TestWithParam<NotAPollCase> {};

TEST_P(NotAPoll, IsRaisedAndAnsweredWithNothing) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);

  EXPECT_EQ(server.Exchange(ann, GetParam().packet + "\a" + kPoll), "\a");
  ASSERT_FALSE(server.RaisedPackets().empty());
  EXPECT_EQ(server.RaisedPackets().back(), GetParam().raised);
  EXPECT_EQ(server.RaisedPackets().size(), 3u) << "two logins, then this packet";
  EXPECT_EQ(server.Poll(ann), "\a") << "a second answer was waiting";
  EXPECT_EQ(server.Poll(bob), "\a");
}

INSTANTIATE_TEST_SUITE_P(Cases, NotAPoll,
                         testing::Values(NotAPollCase{"CrLfOnly", "\r\n", {""}},
                                         NotAPollCase{"NulFirst", "\0SendTo=All\r\n"s, {}},
                                         NotAPollCase{"NulOnly", "\0"s, {}}),
                         [](const testing::TestParamInfo<NotAPollCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PacketLoop, LogoutDropsThePacketsBehindItInTheSameRead) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  const std::size_t raisedBefore = server.RaisedPackets().size();

  ann.Send(Packet({"Code=Logout"}) + Packet({"SendTo=All", "Msg=late"}) + Packet({"Code=AskUserList"}) +
           kPoll);

  EXPECT_EQ(server.ReadUntilEnd(ann), "") << "nothing after the logout was answered";
  ASSERT_EQ(server.RaisedPackets().size(), raisedBefore + 1);
  EXPECT_EQ(server.RaisedPackets().back(), Lines{"Code=Logout"});
  EXPECT_EQ(server.Poll(bob), "Code=UserOut\r\nUserID=ann\r\n\a\a");
  EXPECT_EQ(server.LoggedInUsers(), Lines{"bob"});
}

// A failure inside the chat service ends the sender's connection like a
// close: its departure is announced, and the rest of its read is dropped.
// Nothing reaches the application's failure reporting.
TEST(PacketLoop, FailureWhileHandlingAPacketClosesOnlyThatConnection) {
  std::vector<ScriptedAccounts::Request> requests;
  ChatServer server(std::make_unique<ScriptedAccounts>(
      [](std::string_view userID, std::string_view) {
        if (userID == "boom") throw std::runtime_error("account store unavailable");
        return true;
      },
      requests));
  LoopbackClient bob = server.ConnectAs("bob");
  LoopbackClient guest = server.Connect();

  guest.Send(chatwire::Login("boom") + Packet({"SendTo=All", "Msg=late"}) + kPoll);

  EXPECT_EQ(server.ReadUntilEnd(guest), "");
  EXPECT_EQ(server.Poll(bob), "Code=UserOut\r\n\a\a");
  EXPECT_EQ(server.RaisedPackets().back(), (Lines{"Code=Login", "UserID=boom"}));
  EXPECT_EQ(server.LoggedInUsers(), Lines{"bob"});
}

}  // namespace
