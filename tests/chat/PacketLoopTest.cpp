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

TEST(PacketLoop, PacketAfterAPollWaitsForTheNextReadableEvent) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  const std::string waiting = Packet({"SendTo=All", "N=1"});
  const std::string later = Packet({"SendTo=All", "N=2"});
  const std::size_t raisedBefore = server.RaisedPackets().size();

  EXPECT_EQ(server.Exchange(ann, kPoll + waiting), "\a");
  EXPECT_EQ(server.Poll(bob), "\a") << "the packet behind the poll was relayed at once";
  EXPECT_EQ(server.RaisedPackets().size(), raisedBefore);

  // The next event handles the waiting packet before its own bytes.
  EXPECT_EQ(server.Exchange(ann, later + kPoll), waiting + later + "\a");
  EXPECT_EQ(server.Poll(bob), waiting + later + "\a");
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
