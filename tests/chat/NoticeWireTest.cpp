// The five notices the server composes, byte for byte as a client receives
// them. Each case brings its notice about through the protocol alone.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"

namespace {

using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;

// One row of the table: the test below runs observe against a server of its own and compares the
// bytes it returns with expected.
struct WireCase {
  const char* name;
  // Makes the server send the notice; returns the bytes it arrived in.
  std::function<std::string(ChatServer&)> observe;
  // The whole answer, terminators included. A packet ends in one \a and the poll's answer adds
  // another, so a polled notice ends in \a\a; IDinUse is read without a poll and ends in one.
  std::string expected;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The poll travels in the same write, so the list comes back in that poll's answer.
const std::string kAskUserList = Packet({"Code=AskUserList"}) + kPoll;

class NoticeWire : public testing::TestWithParam<WireCase> {};

TEST_P(NoticeWire, ArrivesByteForByte) {
  // A new server for each case, so no user or queued notice carries over.
  ChatServer server;
  EXPECT_EQ(GetParam().observe(server), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, NoticeWire,
    testing::Values(
        WireCase{"OkLogin",
                 [](ChatServer& s) {
                   LoopbackClient alice = s.Connect();
                   return s.Exchange(alice, chatwire::Login("alice") + kPoll);
                 },
                 "UserID=alice\r\nUserName=\r\nCode=OkLogin\r\n\a\a"},
        WireCase{"UserIn",
                 [](ChatServer& s) {
                   LoopbackClient bob = s.ConnectAs("bob");
                   LoopbackClient alice = s.ConnectAs("alice");
                   return s.Poll(bob);
                 },
                 "UserID=alice\r\nUserName=\r\nCode=UserIn\r\n\a\a"},
        WireCase{"UserOutWithUserID",
                 [](ChatServer& s) {
                   LoopbackClient bob = s.ConnectAs("bob");
                   LoopbackClient alice = s.ConnectAs("alice");
                   // Takes alice's UserIn out of bob's queue, or the last poll would return it
                   // ahead of the UserOut.
                   s.Poll(bob);
                   alice.Send(Packet({"Code=Logout"}));
                   // Waits for the server to end alice's connection. Polling bob sooner could find
                   // his queue still empty and return a bare \a.
                   s.ReadUntilEnd(alice);
                   return s.Poll(bob);
                 },
                 "Code=UserOut\r\nUserID=alice\r\n\a\a"},
        WireCase{"UserOutWithoutUserID",
                 [](ChatServer& s) {
                   LoopbackClient bob = s.ConnectAs("bob");
                   // Never logs in, so the server has no user ID to put in the notice.
                   LoopbackClient passerBy = s.Connect();
                   passerBy.Close();
                   // The close counts only once the server has handled it; a count of one means
                   // that just bob is left.
                   s.AwaitClientCount(1);
                   return s.Poll(bob);
                 },
                 "Code=UserOut\r\n\a\a"},
        WireCase{"IDinUse",
                 [](ChatServer& s) {
                   LoopbackClient first = s.ConnectAs("alice");
                   LoopbackClient second = s.ConnectAs("alice");
                   // The second login displaces this connection, which gets the notice unasked and
                   // is then closed.
                   return s.ReadUntilEnd(first);
                 },
                 "Code=IDinUse\r\n\a"},
        WireCase{"UserListEmpty",
                 [](ChatServer& s) {
                   LoopbackClient asker = s.Connect();
                   return s.Exchange(asker, kAskUserList);
                 },
                 "Code=UserList\r\n\r\n\a\a"},
        WireCase{"UserListOfTheAskerAlone",
                 [](ChatServer& s) {
                   LoopbackClient alice = s.ConnectAs("alice");
                   // Inside an entry, UserName and end. close with a bare LF, unlike the CR LF of
                   // the other lines.
                   return s.Exchange(alice, kAskUserList);
                 },
                 "Code=UserList\r\nUserID=alice\r\nUserName=\nend.\n\r\n\a\a"},
        // Listed in the order of the connections, not of the logins.
        WireCase{"UserListOfTwo",
                 [](ChatServer& s) {
                   // Connects first but logs in after alice, so a list in login order would put
                   // alice first and fail.
                   LoopbackClient bob = s.Connect();
                   LoopbackClient alice = s.ConnectAs("alice");
                   s.LogIn(bob, "bob");
                   // A guest is not listed and has no UserIn notices waiting, so the answer holds
                   // the list alone.
                   LoopbackClient asker = s.Connect();
                   return s.Exchange(asker, kAskUserList);
                 },
                 "Code=UserList\r\nUserID=bob\r\nUserName=\nend.\nUserID=alice\r\nUserName=\nend.\n\r\n"
                 "\a\a"}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

}  // namespace
