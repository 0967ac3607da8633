// The commands a client calls by its packet's Code value: login with its
// account check and displacement, logout, the user list, and how the
// command name is matched.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/ScriptedAccounts.h"

namespace {

using chatwire::kPoll;
using chatwire::OkLogin;
using chatwire::Packet;
using chatwire::UserIn;
using chatwire::UserOut;
using support::LoopbackClient;
using Lines = std::vector<std::string>;

TEST(Login, DisplacesTheOlderConnectionOfTheSameUser) {
  ChatServer server;
  LoopbackClient older = server.ConnectAs("alice");
  LoopbackClient tom = server.ConnectAs("tom");
  const std::string direct = Packet({"SendTo=UserID", "SendTo.UserID=alice", "Msg=hi"});
  EXPECT_EQ(server.Exchange(tom, direct + kPoll), "\a");
  LoopbackClient newer = server.Connect();

  EXPECT_EQ(server.Exchange(newer, chatwire::Login("alice") + kPoll), OkLogin("alice") + "\a");

  // Without polling, the older connection gets what waited for it and the
  // reason, and then its end; a reset would have lost those bytes.
  EXPECT_EQ(server.ReadUntilEnd(older), UserIn("tom") + direct + "Code=IDinUse\r\n\a");
  EXPECT_EQ(older.Ending(), LoopbackClient::End::Orderly);
  EXPECT_EQ(server.Poll(tom), UserOut("alice") + UserIn("alice") + "\a");
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"tom", "alice"}));
  EXPECT_EQ(server.Exchange(tom, direct + kPoll), "\a");
  EXPECT_EQ(server.Poll(newer), direct + "\a");
}

// However little of it the older connection's socket has taken when the
// newer login comes, what waited for it and the reason arrive whole before
// its end: a client that missed the reason would log in again and displace
// the newer one in turn.
TEST(Login, ADisplacedSlowReaderGetsAllThatWaitedAndTheReason) {
  ChatServer server;
  LoopbackClient older = server.ConnectAs("alice", {.receiveBuffer = 4096});
  const int small = 16 * 1024;
  setsockopt(server.Packets().Clients(0)->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  LoopbackClient tom = server.ConnectAs("tom");
  std::string flood;
  for (int i = 0; i < 200; ++i)
    flood += Packet({"SendTo=UserID", "SendTo.UserID=alice", "N=" + std::to_string(i), std::string(4000, 'd')});
  EXPECT_EQ(server.Exchange(tom, flood + kPoll), "\a");
  LoopbackClient newer = server.Connect();

  EXPECT_EQ(server.Exchange(newer, chatwire::Login("alice") + kPoll), OkLogin("alice") + "\a");
  const std::string expected = UserIn("tom") + flood + "Code=IDinUse\r\n\a";
  const std::string received = server.ReadUntilEnd(older);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "what waited or the reason was lost";
  EXPECT_EQ(older.Ending(), LoopbackClient::End::Orderly);
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"tom", "alice"}));
  EXPECT_EQ(server.Poll(newer), "\a");
}

// The older connection's poll and the newer login can be read in one batch
// of the loop: the poll, waiting for the end of the batch, is answered before
// the reason, and the displaced record leaves nothing behind for that end.
TEST(Login, DisplacesAConnectionWhosePollWaitsInTheSameBatch) {
  ChatServer server;
  LoopbackClient older = server.ConnectAs("alice");
  LoopbackClient newer = server.Connect();
  older.Send(kPoll);
  newer.Send(chatwire::Login("alice"));
  EXPECT_EQ(server.Loop().RunOnce(1000), 2);

  EXPECT_EQ(server.ReadUntilEnd(older), "\aCode=IDinUse\r\n\a");
  EXPECT_EQ(older.Ending(), LoopbackClient::End::Orderly);
  EXPECT_EQ(server.Poll(newer), OkLogin("alice") + "\a");
  EXPECT_EQ(server.LoggedInUsers(), Lines{"alice"});
}

TEST(Login, WithoutUserIDUsesTheEmptyIDWhichALaterEmptyLoginDisplaces) {
  ChatServer server;
  LoopbackClient tom = server.ConnectAs("tom");
  LoopbackClient first = server.Connect();
  EXPECT_EQ(server.Exchange(first, Packet({"Code=Login"}) + kPoll), OkLogin("") + "\a");
  LoopbackClient second = server.Connect();

  EXPECT_EQ(server.Exchange(second, Packet({"Code=Login", "UserID="}) + kPoll), OkLogin("") + "\a");

  EXPECT_EQ(server.ReadUntilEnd(first), "Code=IDinUse\r\n\a");
  EXPECT_EQ(server.Poll(tom), UserIn("") + UserOut("") + UserIn("") + "\a");
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"tom", ""}));
}

class SecondLogin : public testing::TestWithParam<const char*> {};

// Whatever user ID it names, even one logged in elsewhere.
TEST_P(SecondLogin, OnALoggedInConnectionIsIgnored) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);

  EXPECT_EQ(server.Exchange(ann, chatwire::Login(GetParam()) + kPoll), "\a");

  EXPECT_EQ(server.Poll(bob), "\a");
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"ann", "bob"}));
  EXPECT_EQ(server.Exchange(bob, Packet({"SendTo=UserID", "SendTo.UserID=ann"}) + kPoll), "\a");
  EXPECT_EQ(server.Poll(ann), Packet({"SendTo=UserID", "SendTo.UserID=ann"}) + "\a");
}

INSTANTIATE_TEST_SUITE_P(UserIDs, SecondLogin, testing::Values("ann", "zed", "bob"));

// A refused login changes nothing and sends nothing, even for a user ID
// that is logged in elsewhere; the connection stays open.
TEST(Login, RefusedByTheAccountCheckLeavesNoTrace) {
  std::vector<ScriptedAccounts::Request> requests;
  ChatServer server(std::make_unique<ScriptedAccounts>(
      [](std::string_view, std::string_view password) { return password != "wrong"; }, requests));
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  LoopbackClient guest = server.Connect();

  EXPECT_EQ(server.Exchange(guest, Packet({"Code=Login", "UserID=carol", "Password=wrong"}) + kPoll), "\a");
  EXPECT_EQ(server.Exchange(guest, Packet({"Code=Login", "UserID=ann", "Password=wrong"}) + kPoll), "\a");

  EXPECT_EQ(server.Poll(ann), "\a");
  EXPECT_EQ(server.Poll(bob), "\a");
  EXPECT_EQ(server.LoggedInUsers(), (Lines{"ann", "bob"}));
  EXPECT_EQ(requests, (std::vector<ScriptedAccounts::Request>{
                          {"ann", ""}, {"bob", ""}, {"carol", "wrong"}, {"ann", "wrong"}}));
  // Its departure names no user: the refused ID was never taken.
  guest.Close();
  server.AwaitClientCount(2);
  EXPECT_EQ(server.Poll(bob), UserOut("") + "\a");
}

enum class Effect { LogsIn, LogsOut, ListsUsers, Nothing };

struct NameCase {
  const char* name;
  std::string code;
  Effect effect;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CommandName : public testing::TestWithParam<NameCase> {};

// A guest sends Code=<value> with UserID=ann while bob is logged in.
TEST_P(CommandName, IsMatchedIgnoringCaseButNotLength) {
  ChatServer server;
  LoopbackClient bob = server.ConnectAs("bob");
  LoopbackClient guest = server.Connect();
  const std::string command = Packet({"Code=" + GetParam().code, "UserID=ann"});

  switch (GetParam().effect) {
    case Effect::LogsIn:
      EXPECT_EQ(server.Exchange(guest, command + kPoll), OkLogin("ann") + "\a");
      EXPECT_EQ(server.Poll(bob), UserIn("ann") + "\a");
      break;
    case Effect::LogsOut:
      guest.Send(command + kPoll);
      EXPECT_EQ(server.ReadUntilEnd(guest), "");
      EXPECT_EQ(server.Poll(bob), UserOut("") + "\a");
      break;
    case Effect::ListsUsers:
      EXPECT_EQ(server.Exchange(guest, command + kPoll),
                "Code=UserList\r\nUserID=bob\r\nUserName=\nend.\n\r\n\a\a");
      EXPECT_EQ(server.Poll(bob), "\a");
      break;
    case Effect::Nothing:
      EXPECT_EQ(server.Exchange(guest, command + kPoll), "\a");
      EXPECT_EQ(server.Poll(bob), "\a");
      EXPECT_EQ(server.Packets().ClientCount(), 2);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandName,
    testing::Values(NameCase{"Login", "Login", Effect::LogsIn}, NameCase{"login", "login", Effect::LogsIn},
                    NameCase{"LOGIN", "LOGIN", Effect::LogsIn}, NameCase{"lOgIn", "lOgIn", Effect::LogsIn},
                    NameCase{"LoginWithTrailingBlank", "Login ", Effect::Nothing},
                    NameCase{"LoginWithLeadingBlank", " Login", Effect::Nothing},
                    NameCase{"LoginCutShort", "Logi", Effect::Nothing},
                    NameCase{"Logout", "Logout", Effect::LogsOut},
                    NameCase{"LOGOUT", "LOGOUT", Effect::LogsOut},
                    NameCase{"LogoutWithTrailingBlank", "Logout ", Effect::Nothing},
                    NameCase{"AskUserList", "AskUserList", Effect::ListsUsers},
                    NameCase{"askuserlist", "askuserlist", Effect::ListsUsers},
                    NameCase{"WithHandlerPrefix", "rp_Login", Effect::Nothing},
                    NameCase{"Unknown", "Shutdown", Effect::Nothing}, NameCase{"Empty", "", Effect::Nothing}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// One packet can be both relayed and a command: the relay comes first.
TEST(RelayedCommand, IsRelayedBeforeTheLoginRuns) {
  ChatServer server;
  LoopbackClient bob = server.ConnectAs("bob");
  LoopbackClient guest = server.Connect();
  const std::string packet = Packet({"SendTo=All", "Code=Login", "UserID=ann"});

  // The sender was not logged in yet when the packet was relayed.
  EXPECT_EQ(server.Exchange(guest, packet + kPoll), OkLogin("ann") + "\a");
  EXPECT_EQ(server.Poll(bob), packet + UserIn("ann") + "\a");
}

TEST(RelayedCommand, IsRelayedBeforeTheLogoutRuns) {
  ChatServer server;
  LoopbackClient bob = server.ConnectAs("bob");
  LoopbackClient ann = server.ConnectAs("ann");
  const std::string packet = Packet({"SendTo=Other", "Code=Logout", "Msg=bye"});

  ann.Send(packet);

  EXPECT_EQ(server.ReadUntilEnd(ann), "");
  EXPECT_EQ(server.Poll(bob), UserIn("ann") + packet + UserOut("ann") + "\a");
}

}  // namespace
