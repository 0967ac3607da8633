// Relaying by SendTo and SendTo.UserID: who receives a packet, and what.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/LoopDriver.h"

namespace {

using chatwire::kPoll;
using support::LoopbackClient;
using namespace std::string_literals;

// Four connections, in this order: ann, bob, a user logged in without a
// user ID, and a guest who never logged in. The guest comes last, so a scan
// from the end that forgot to skip it would find it before anyone else.
class ChatRoom {
 public:
  ChatRoom()
      : ann_(server_.ConnectAs("ann")),
        bob_(server_.ConnectAs("bob")),
        anonymous_(server_.ConnectAs("")),
        guest_(server_.Connect()) {
    for (LoopbackClient* member : Members()) server_.Poll(*member);  // the UserIn notices
  }

  LoopbackClient& Ann() { return ann_; }
  LoopbackClient& Guest() { return guest_; }

  // Sends a packet and a poll from one member, then polls everyone else;
  // returns every member's poll answer, in the order of the connections.
  std::vector<std::string> SendAndCollect(LoopbackClient& sender, const std::string& packet) {
    const std::string sendersAnswer = server_.Exchange(sender, packet + kPoll);
    std::vector<std::string> answers;
    for (LoopbackClient* member : Members())
      answers.push_back(member == &sender ? sendersAnswer : server_.Poll(*member));
    return answers;
  }

 private:
  std::vector<LoopbackClient*> Members() { return {&ann_, &bob_, &anonymous_, &guest_}; }

  ChatServer server_;
  LoopbackClient ann_;
  LoopbackClient bob_;
  LoopbackClient anonymous_;
  LoopbackClient guest_;
};

enum class From { Ann, Guest };

struct RouteCase {
  const char* name;
  From from;
  std::vector<std::string> lines;
  // One letter per recipient: A ann, B bob, E the user without a user ID,
  // G the guest.
  std::string recipients;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, ReachesExactlyTheNamedRecipients) {
  const RouteCase& c = GetParam();
  ChatRoom room;
  std::string packet;
  for (const std::string& line : c.lines) packet += line + "\r\n";
  LoopbackClient& sender = c.from == From::Ann ? room.Ann() : room.Guest();

  const std::vector<std::string> answers = room.SendAndCollect(sender, packet + chatwire::kEnd);

  const std::string letters = "ABEG";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const bool reached = c.recipients.find(letters[i]) != std::string::npos;
    EXPECT_EQ(answers[i], reached ? packet + "\a\a" : "\a"s) << "recipient " << letters[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    testing::Values(
        RouteCase{"AllFromLoggedInSender", From::Ann, {"SendTo=All", "Msg=hi"}, "ABE"},
        RouteCase{"AllFromGuestLeavesGuestOut", From::Guest, {"SendTo=All", "Msg=hi"}, "ABE"},
        RouteCase{"OtherFromLoggedInSender", From::Ann, {"SendTo=Other", "Msg=hi"}, "BE"},
        RouteCase{"OtherFromGuest", From::Guest, {"SendTo=Other", "Msg=hi"}, "ABE"},
        RouteCase{"UserID", From::Ann, {"SendTo=UserID", "SendTo.UserID=bob", "Msg=hi"}, "B"},
        RouteCase{"UserIDOfTheSender", From::Ann, {"SendTo=UserID", "SendTo.UserID=ann"}, "A"},
        RouteCase{"UserIDFromGuest", From::Guest, {"SendTo=UserID", "SendTo.UserID=bob"}, "B"},
        RouteCase{"UserIDMissingMeansEmptyID", From::Ann, {"SendTo=UserID", "Msg=hi"}, "E"},
        RouteCase{"UserIDEmpty", From::Ann, {"SendTo=UserID", "SendTo.UserID="}, "E"},
        RouteCase{"UserIDComparedExactly", From::Ann, {"SendTo=UserID", "SendTo.UserID=Bob"}, ""},
        RouteCase{"UserIDWithTrailingBlank", From::Ann, {"SendTo=UserID", "SendTo.UserID=bob "}, ""},
        RouteCase{"UserIDUnknown", From::Ann, {"SendTo=UserID", "SendTo.UserID=carol"}, ""},
        RouteCase{"NamesIgnoreCase", From::Ann, {"sendto=All"}, "ABE"},
        RouteCase{"UserIDNamesIgnoreCase", From::Ann, {"SENDTO=UserID", "sendto.userid=bob"}, "B"},
        RouteCase{"ValueAllInLowerCase", From::Ann, {"SendTo=all"}, ""},
        RouteCase{"ValueWithTrailingBlank", From::Ann, {"SendTo=All "}, ""},
        RouteCase{"NameWithTrailingBlank", From::Ann, {"SendTo =All"}, ""},
        RouteCase{"ValueUnknown", From::Ann, {"SendTo=Everyone"}, ""},
        RouteCase{"ValueEmpty", From::Ann, {"SendTo="}, ""}, RouteCase{"NoSendTo", From::Ann, {"Msg=hi"}, ""},
        RouteCase{"FirstSendToLineCounts", From::Ann, {"SendTo=Other", "SendTo=All"}, "BE"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// What goes out is the packet as parsed and joined again: every line ended
// by CR LF, and nothing of what follows a NUL byte.
struct RelayCase {
  const char* name;
  std::string packet;
  std::string relayed;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayedText : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayedText, IsTheJoinedLinesNotTheRawBytes) {
  ChatRoom room;
  const std::vector<std::string> answers = room.SendAndCollect(room.Ann(), GetParam().packet + "\a");
  EXPECT_EQ(answers[0], GetParam().relayed + "\a\a") << "the sender's own copy";
  EXPECT_EQ(answers[1], GetParam().relayed + "\a\a") << "bob's copy";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayedText,
    testing::Values(RelayCase{"LineFeedEndings", "SendTo=All\nMsg=hi\n", "SendTo=All\r\nMsg=hi\r\n"},
                    RelayCase{"CarriageReturnEndings", "SendTo=All\rMsg=hi\r", "SendTo=All\r\nMsg=hi\r\n"},
                    RelayCase{"MissingFinalLineEnd", "Msg=hi\r\nSendTo=All", "Msg=hi\r\nSendTo=All\r\n"},
                    RelayCase{"EmptyLinesKept", "SendTo=All\n\r\rMsg=hi", "SendTo=All\r\n\r\n\r\nMsg=hi\r\n"},
                    RelayCase{"BytesAfterNulDropped", "SendTo=All\r\nMsg=h\0i\r\nMore=x\r\n"s,
                              "SendTo=All\r\nMsg=h\r\n"},
                    RelayCase{"BlanksTabsAndHighBytesKept", "SendTo=All\r\n Msg = a\tb \xED\x95\x9C\r\n",
                              "SendTo=All\r\n Msg = a\tb \xED\x95\x9C\r\n"}),
    [](const testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// Users who came in through another listener of the chat protocol are the
// same users: they see each other log in, and messages and displacement
// cross between the listeners.
TEST(Routing, UsersOfTwoListenersMeet) {
  ChatServer server;
  const int port = server.Packets().ListenerPort(server.Packets().AddListener(0));
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob(port);
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] { return bob.Available() >= support::kGreeting.size(); }));
  EXPECT_EQ(bob.Take(support::kGreeting.size()), support::kGreeting);
  server.LogIn(bob, "bob");
  EXPECT_EQ(server.Poll(ann), chatwire::UserIn("bob") + "\a");

  const std::string message = chatwire::Packet({"SendTo=UserID", "SendTo.UserID=ann", "Msg=hi"});
  EXPECT_EQ(server.Exchange(bob, message + kPoll), "\a");
  EXPECT_EQ(server.Poll(ann), message + "\a");

  LoopbackClient again = server.ConnectAs("bob");
  EXPECT_EQ(server.ReadUntilEnd(bob), "Code=IDinUse\r\n\a");
  EXPECT_EQ(server.Poll(ann), chatwire::UserOut("bob") + chatwire::UserIn("bob") + "\a");
}

}  // namespace
