// Logins checked against an accounts file: the verdict comes from worker
// threads while the loop serves everyone else, and a connection's packets
// after its login wait for it, in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Accounts.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/LoopDriver.h"

namespace {

using chatwire::kPoll;
using chatwire::OkLogin;
using chatwire::Packet;
using chatwire::UserIn;
using chatwire::UserOut;
using support::LoopbackClient;
using Lines = std::vector<std::string>;

const std::string kLoginFailed = "Code=LoginFailed\r\n\a";

std::string LoginWith(std::string_view userID, std::string_view password) {
  return Packet({"Code=Login", "UserID=" + std::string(userID), "Password=" + std::string(password)});
}

// ann's password is "apple", bob's "banana"; hashed once for every test.
std::shared_ptr<const TAccounts> Accounts() {
  static const std::string text =
      "# the test's accounts\nann:" + HashPassword("apple") + "\nbob:" + HashPassword("banana") + "\n";
  return std::make_shared<const TAccounts>(TAccounts::Parse(text, "accounts"));
}

class AccountLogin : public testing::Test {
 protected:
  explicit AccountLogin(unsigned failuresPerMinute = 5) {
    server_.Main().SetAccounts(Accounts(), failuresPerMinute);
  }

  LoopbackClient LoggedIn(std::string_view userID, std::string_view password) {
    LoopbackClient client = server_.Connect();
    EXPECT_EQ(server_.Exchange(client, LoginWith(userID, password) + kPoll), OkLogin(userID) + "\a");
    return client;
  }

  ChatServer server_;
};

struct RefusalCase {
  const char* name;
  std::string login;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public AccountLogin, public testing::WithParamInterface<RefusalCase> {};

// Every refusal reads the same: one line, whatever was wrong. The
// connection stays, not logged in, and may try again.
TEST_P(Refusal, IsLoginFailedAndTheConnectionStays) {
  LoopbackClient watcher = LoggedIn("bob", "banana");
  LoopbackClient client = server_.Connect();
  EXPECT_EQ(server_.Exchange(client, GetParam().login + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.LoggedInUsers(), Lines{"bob"});
  EXPECT_EQ(server_.Poll(watcher), "\a") << "a refused login was announced";
  EXPECT_EQ(server_.Exchange(client, LoginWith("ann", "apple") + kPoll), OkLogin("ann") + "\a");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(RefusalCase{"WrongPassword", LoginWith("ann", "pear")},
                    RefusalCase{"AnotherUsersPassword", LoginWith("ann", "banana")},
                    RefusalCase{"UnknownUser", LoginWith("carol", "apple")},
                    RefusalCase{"NoPassword", Packet({"Code=Login", "UserID=ann"})},
                    RefusalCase{"EmptyPassword", LoginWith("ann", "")},
                    RefusalCase{"NoUserID", Packet({"Code=Login", "Password=apple"})},
                    RefusalCase{"UserIDPastTheLimit", LoginWith(std::string(300, 'a'), "apple")}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the right password may take a user ID that is in use.
TEST_F(AccountLogin, DisplacesOnlyWithTheRightPassword) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  LoopbackClient bob = LoggedIn("bob", "banana");
  EXPECT_EQ(server_.Poll(ann), UserIn("bob") + "\a");
  LoopbackClient thief = server_.Connect();
  EXPECT_EQ(server_.Exchange(thief, LoginWith("ann", "banana") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.Poll(ann), "\a") << "the owner heard of a failed takeover";
  EXPECT_EQ(server_.LoggedInUsers(), (Lines{"ann", "bob"}));

  LoopbackClient again = server_.Connect();
  EXPECT_EQ(server_.Exchange(again, LoginWith("ann", "apple") + kPoll), OkLogin("ann") + "\a");
  EXPECT_EQ(server_.ReadUntilEnd(ann), "Code=IDinUse\r\n\a");
  EXPECT_EQ(server_.Poll(bob), UserOut("ann") + UserIn("ann") + "\a");
}

// A login followed at once by a relay and a poll, in one write: the relay
// waits for the verdict, so the others hear of the arrival first.
TEST_F(AccountLogin, PacketsBehindALoginWaitForItsVerdict) {
  LoopbackClient bob = LoggedIn("bob", "banana");
  LoopbackClient ann = server_.Connect();
  const std::string relay = Packet({"SendTo=All", "Text=hello"});
  EXPECT_EQ(server_.Exchange(ann, LoginWith("ann", "apple") + relay + kPoll), OkLogin("ann") + relay + "\a");
  EXPECT_EQ(server_.Poll(bob), UserIn("ann") + relay + "\a");
}

// While fifty logins are being checked, another client's polls are all
// answered, in order, and some of them before every verdict is in.
TEST_F(AccountLogin, OtherClientsAreServedWhileVerdictsArePending) {
  LoopbackClient bob = LoggedIn("bob", "banana");
  std::vector<LoopbackClient> crowd;
  for (int i = 0; i < 50; ++i) crowd.push_back(server_.Connect());
  for (LoopbackClient& client : crowd) client.Send(LoginWith("ann", "apple") + kPoll);
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return server_.Main().Verifier()->Pending() > 0; }));
  int answeredWhilePending = 0;
  for (int i = 0; i < 200 && server_.Main().Verifier()->Pending() > 0; ++i) {
    const std::string note = Packet({"SendTo=UserID", "SendTo.UserID=bob", "N=" + std::to_string(i)});
    const std::string answer = server_.Exchange(bob, note + kPoll);
    ASSERT_TRUE(answer.starts_with(note)) << "poll " << i << " answered out of order: " << answer;
    if (server_.Main().Verifier()->Pending() > 0) ++answeredWhilePending;
  }
  EXPECT_GT(answeredWhilePending, 0) << "no poll was answered while the logins were checked";
  // Each of the fifty took ann from the one before.
  for (LoopbackClient& client : crowd) {
    ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
      client.Available();
      return client.Ending() != LoopbackClient::End::Open || client.Received().find("\a\a") != std::string::npos;
    }));
  }
  EXPECT_EQ(server_.LoggedInUsers().size(), 2u);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Connections that go while their logins are checked (reset or closed) are
// forgotten: a verdict that comes after changes nothing. (The pool is busy
// with all twenty, so most are still pending when their clients go; the
// sanitizer tree checks that nothing is touched after it is freed.)
TEST_F(AccountLogin, ConnectionsClosedWhileTheirLoginsAreCheckedAreForgotten) {
  LoopbackClient bob = LoggedIn("bob", "banana");
  std::vector<LoopbackClient> quitters;
  for (int i = 0; i < 20; ++i) quitters.push_back(server_.Connect());
  for (LoopbackClient& quitter : quitters) quitter.Send(LoginWith("ann", "apple") + kPoll);
  const TLoginVerifier& verifier = *server_.Main().Verifier();
  const std::uint64_t before = verifier.Counts().accepted;
  // Until all twenty are being checked, or done.
  ASSERT_TRUE(support::PumpUntil(
      server_.Loop(), [&] { return verifier.Pending() + (verifier.Counts().accepted - before) == 20; }));
  for (std::size_t i = 0; i < quitters.size(); ++i) {
    if (i % 2)
      quitters[i].Reset();
    else
      quitters[i].Close();
  }
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    return server_.Main().Verifier()->Pending() == 0 && server_.Packets().ClientCount() == 1;
  }));
  EXPECT_EQ(server_.LoggedInUsers(), Lines{"bob"});
  // Whoever got in before its client went has left again.
  const std::string answer = server_.Poll(bob);
  EXPECT_EQ(Count(answer, "Code=UserIn"), Count(answer, "Code=UserOut")) << answer;
}

// Five failures a minute from one address; then even the right password is
// refused without a check.
TEST_F(AccountLogin, AnAddressThatKeepsFailingIsRefusedUnchecked) {
  LoopbackClient guesser = server_.Connect();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(server_.Exchange(guesser, LoginWith(i % 2 ? "ann" : "bob", "guess" + std::to_string(i)) + kPoll),
              kLoginFailed + "\a");
  const TLoginVerifier::TCounts before = server_.Main().Verifier()->Counts();
  EXPECT_EQ(before.refused, 5u);
  EXPECT_EQ(server_.Exchange(guesser, LoginWith("ann", "apple") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.Main().Verifier()->Counts().throttled, before.throttled + 1);
  EXPECT_EQ(server_.Main().Verifier()->Counts().refused, 5u) << "a throttled login was hashed";
  const std::string metrics = server_.Main().MetricsText();
  EXPECT_NE(metrics.find("chat_relay_login_checks_total{result=\"refused\"} 5\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("chat_relay_login_checks_total{result=\"throttled\"} 1\n"), std::string::npos);
}

// A reload's accounts hold for the logins that come next; those logged in
// stay.
TEST_F(AccountLogin, NewAccountsHoldForLaterLogins) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  server_.Main().SetAccounts(
      std::make_shared<const TAccounts>(TAccounts::Parse("carol:" + HashPassword("cherry") + "\n", "accounts")), 5);
  LoopbackClient carol = LoggedIn("carol", "cherry");
  LoopbackClient bob = server_.Connect();
  EXPECT_EQ(server_.Exchange(bob, LoginWith("bob", "banana") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.LoggedInUsers(), (Lines{"ann", "carol"}));

  // Without accounts every login is accepted again, and nothing new is sent.
  server_.Main().SetAccounts(nullptr, 5);
  EXPECT_EQ(server_.Exchange(bob, LoginWith("bob", "") + kPoll), OkLogin("bob") + "\a");
}

}  // namespace
