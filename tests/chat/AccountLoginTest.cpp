// Logins checked against an accounts file: the verdict comes from worker
// threads while the loop serves everyone else, and a connection's packets
// after its login wait for it, in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/Accounts.h"
#include "base/DescriptorLimit.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"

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
    server_.Service().SetAccounts(Accounts(), failuresPerMinute);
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
  // Fifty tries of one user from one address would be throttled.
  server_.Service().SetAccounts(Accounts(), 0);
  LoopbackClient bob = LoggedIn("bob", "banana");
  std::vector<LoopbackClient> crowd;
  for (int i = 0; i < 50; ++i) crowd.push_back(server_.Connect());
  for (LoopbackClient& client : crowd) client.Send(LoginWith("ann", "apple") + kPoll);
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return server_.Service().Verifier()->Pending() > 0; }));
  int answeredWhilePending = 0;
  for (int i = 0; i < 200 && server_.Service().Verifier()->Pending() > 0; ++i) {
    const std::string note = Packet({"SendTo=UserID", "SendTo.UserID=bob", "N=" + std::to_string(i)});
    std::string answer = server_.Exchange(bob, note + kPoll);
    // Verdicts that came meanwhile tell bob of ann's logins, before or after.
    for (const std::string& notice : {UserOut("ann"), UserIn("ann")})
      for (std::size_t at; (at = answer.find(notice)) != std::string::npos;) answer.erase(at, notice.size());
    ASSERT_EQ(answer, note + "\a") << "poll " << i << " answered out of order";
    if (server_.Service().Verifier()->Pending() > 0) ++answeredWhilePending;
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
  server_.Service().SetAccounts(Accounts(), 0);
  LoopbackClient bob = LoggedIn("bob", "banana");
  std::vector<LoopbackClient> quitters;
  for (int i = 0; i < 20; ++i) quitters.push_back(server_.Connect());
  for (LoopbackClient& quitter : quitters) quitter.Send(LoginWith("ann", "apple") + kPoll);
  const TLoginVerifier& verifier = *server_.Service().Verifier();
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
    return server_.Service().Verifier()->Pending() == 0 && server_.Packets().ClientCount() == 1;
  }));
  EXPECT_EQ(server_.LoggedInUsers(), Lines{"bob"});
  // Whoever got in before its client went has left again.
  const std::string answer = server_.Poll(bob);
  EXPECT_EQ(Count(answer, "Code=UserIn"), Count(answer, "Code=UserOut")) << answer;
}

// Five failures a minute for one user from one address; then even the
// right password is refused without a check.
TEST_F(AccountLogin, AGuesserIsRefusedUnchecked) {
  LoopbackClient guesser = server_.Connect();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(server_.Exchange(guesser, LoginWith("ann", "guess" + std::to_string(i)) + kPoll), kLoginFailed + "\a");
  const TLoginVerifier::TCounts before = server_.Service().Verifier()->Counts();
  EXPECT_EQ(before.refused, 5u);
  EXPECT_EQ(server_.Exchange(guesser, LoginWith("ann", "apple") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.Service().Verifier()->Counts().throttled, before.throttled + 1);
  EXPECT_EQ(server_.Service().Verifier()->Counts().refused, 5u) << "a throttled login was hashed";
  const std::string metrics = server_.Main().MetricsText();
  EXPECT_NE(metrics.find("chat_relay_login_checks_total{result=\"refused\"} 5\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("chat_relay_login_checks_total{result=\"throttled\"} 1\n"), std::string::npos);
}

// Two hundred connections from one address send one guess each at the
// same instant, the last with the right password: the guesses count as
// they are submitted, so no more than five are checked.
TEST_F(AccountLogin, GuessesSentTogetherAreThrottledTogether) {
  std::vector<LoopbackClient> guessers;
  for (int i = 0; i < 200; ++i) guessers.push_back(server_.Connect());
  for (std::size_t i = 0; i < guessers.size(); ++i)
    guessers[i].Send(LoginWith("ann", i + 1 == guessers.size() ? "apple" : "guess" + std::to_string(i)) + kPoll);
  for (LoopbackClient& guesser : guessers)
    ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return guesser.Available() >= kLoginFailed.size() + 1; }));
  for (LoopbackClient& guesser : guessers) EXPECT_EQ(guesser.Received(), kLoginFailed + "\a");
  const TLoginVerifier::TCounts& counts = server_.Service().Verifier()->Counts();
  EXPECT_EQ(counts.refused, 5u);
  EXPECT_EQ(counts.throttled, 195u);
  EXPECT_EQ(counts.accepted, 0u);
  EXPECT_TRUE(server_.LoggedInUsers().empty());
}

// Wrong passwords for ann from six addresses, one each: her ID is over its
// count, but from a seventh address, one without failures, the right
// password still logs her in (slowly), while the guessers' addresses are
// refused unchecked.
TEST_F(AccountLogin, GuessersOnManyAddressesCannotLockTheOwnerOut) {
  for (int i = 1; i <= 6; ++i) {
    LoopbackClient guesser = server_.Connect({.from = "127.0.1." + std::to_string(i)});
    EXPECT_EQ(server_.Exchange(guesser, LoginWith("ann", "guess") + kPoll), kLoginFailed + "\a");
  }
  LoopbackClient again = server_.Connect({.from = "127.0.1.3"});
  EXPECT_EQ(server_.Exchange(again, LoginWith("ann", "apple") + kPoll), kLoginFailed + "\a");
  const std::uint64_t throttled = server_.Service().Verifier()->Counts().throttled;
  EXPECT_EQ(throttled, 1u);
  LoopbackClient owner = server_.Connect({.from = "127.0.1.7"});
  EXPECT_EQ(server_.Exchange(owner, LoginWith("ann", "apple") + kPoll), OkLogin("ann") + "\a");
  EXPECT_EQ(server_.Service().Verifier()->Counts().refused, 6u);
}

// A storm of wrong logins from many addresses, most of them again and
// again, cannot take the whole pool: a right login from an address and for
// a user without failures still has room, and its turn comes soon.
TEST_F(AccountLogin, ARightLoginDuringAStormOfStrangersIsAccepted) {
  RaiseDescriptorLimit();
  LoopbackClient bob = server_.Connect({.from = "127.0.9.9"});
  // Half the pool's room in addresses, three logins each: what comes again
  // from an address is a suspect, and there are twice as many of those as
  // may wait.
  const std::size_t addresses = server_.Service().Verifier()->Capacity() / 2 + 1;
  std::vector<LoopbackClient> storm;
  for (std::size_t i = 0; i < addresses; ++i) {
    const std::string from = "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250);
    for (int k = 0; k < 3; ++k) storm.push_back(server_.Connect({.from = from}));
  }
  for (std::size_t i = 0; i < storm.size(); ++i) storm[i].Send(LoginWith("stranger" + std::to_string(i), "x") + kPoll);
  bob.Send(LoginWith("bob", "banana") + kPoll);
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return bob.Available() > 0 && bob.Received().ends_with("\a\a"); }));
  EXPECT_EQ(bob.Received(), OkLogin("bob") + "\a");
  EXPECT_GT(server_.Service().Verifier()->Counts().busy, 0u) << "the storm never filled the room it may have";
}

// A connection that sends the right password of a user logged in
// elsewhere and hangs up before its verdict displaces nobody: its end is
// seen while it waits, and its verdict is dropped.
TEST_F(AccountLogin, ALoginThatHangsUpBeforeItsVerdictDisplacesNobody) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  LoopbackClient bob = LoggedIn("bob", "banana");
  EXPECT_EQ(server_.Poll(ann), UserIn("bob") + "\a");
  const TLoginVerifier& verifier = *server_.Service().Verifier();
  for (const bool reset : {false, true}) {
    LoopbackClient leaver = server_.Connect();
    leaver.Send(LoginWith("ann", "apple") + kPoll);
    ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return verifier.Pending() == 1; }));
    if (reset)
      leaver.Reset();
    else
      leaver.Close();
    ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] { return server_.Packets().ClientCount() == 2; }));
    EXPECT_EQ(verifier.Pending(), 0u) << "the verdict of a connection that left is still awaited";
  }
  support::PumpFor(server_.Loop(), std::chrono::milliseconds(200));
  EXPECT_EQ(server_.LoggedInUsers(), (Lines{"ann", "bob"}));
  EXPECT_EQ(server_.Poll(ann), "\a") << "ann was displaced, or a stranger's departure announced";
  EXPECT_EQ(server_.Poll(bob), "\a");
}

// With accounts, a logged-in connection's second login is refused as any
// refused login is, and changes nothing.
TEST_F(AccountLogin, ASecondLoginOnALoggedInConnectionIsAnswered) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  EXPECT_EQ(server_.Exchange(ann, LoginWith("bob", "banana") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.Exchange(ann, LoginWith("ann", "apple") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.LoggedInUsers(), Lines{"ann"});
  EXPECT_EQ(server_.Service().Verifier()->Counts().accepted, 1u) << "the second login was checked";
}

// Whether bytes lie anywhere in the program's static data: the writable
// mappings of the executable, and the zero pages of its .bss behind them,
// where the buffers shared by every connection live.
bool StaticDataHolds(std::string_view bytes) {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
  EXPECT_GT(length, 0);
  const std::string self(exe, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uintptr_t lastEnd = 0;
  bool searched = false;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    const bool ours = path == self || (path.empty() && start == lastEnd && lastEnd != 0);
    lastEnd = path == self ? end : 0;
    if (!ours || perms.substr(0, 2) != "rw") continue;
    searched = true;
    // Read through the kernel, which knows no sanitizer's red zones.
    std::string region(end - start, '\0');
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(memory, 0);
    const ssize_t read = pread(memory, region.data(), region.size(), static_cast<off_t>(start));
    close(memory);
    EXPECT_EQ(read, static_cast<ssize_t>(region.size())) << line;
    if (region.find(bytes) != std::string::npos) return true;
  }
  EXPECT_TRUE(searched) << "no static data found";
  return false;
}

// Once a login is handled, its password lies in no buffer that the
// connections share, plain (TCP) or masked (WebSocket), whichever path the
// login took: checked, refused for its user ID's length, or a second login.
TEST_F(AccountLogin, NoSharedBufferKeepsAPassword) {
  const std::string secret = "pw-5e3b9c1d7a";
  LoopbackClient checked = server_.Connect();
  EXPECT_EQ(server_.Exchange(checked, LoginWith("ann", secret) + kPoll), kLoginFailed + "\a");
  EXPECT_FALSE(StaticDataHolds(secret)) << "a checked login's password stayed";

  LoopbackClient tooLong = server_.Connect();
  EXPECT_EQ(server_.Exchange(tooLong, LoginWith(std::string(300, 'x'), secret) + kPoll), kLoginFailed + "\a");
  EXPECT_FALSE(StaticDataHolds(secret)) << "the password of a login with too long a user ID stayed";

  LoopbackClient ann = LoggedIn("ann", "apple");
  EXPECT_EQ(server_.Exchange(ann, LoginWith("bob", secret) + kPoll), kLoginFailed + "\a");
  EXPECT_FALSE(StaticDataHolds(secret)) << "a second login's password stayed";

  server_.OpenWebListener();
  LoopbackClient web(*server_.Main().WebPort());
  const std::string frame = ClientFrames::Text("Code=Login\r\nUserID=ann\r\nPassword=" + secret);
  web.Send(webwire::kUpgrade + frame);
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    web.Available();
    return web.Received().find("\r\n\r\n") != std::string::npos;
  }));
  web.Take(web.Received().find("\r\n\r\n") + 4);
  const std::vector<webwire::Frame> answer = server_.ReadFrames(web, 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].payload, "Code=LoginFailed\r\n");
  EXPECT_FALSE(StaticDataHolds(secret)) << "a WebSocket login's password stayed";
  // The masked frame, the key in front of its payload.
  EXPECT_FALSE(StaticDataHolds(frame.substr(2))) << "a WebSocket login's frame stayed";
}

// With accounts, a connection that has not logged in (or whose login
// failed) relays nothing, whatever it claims to be, is not told who is
// here, and is not announced when it leaves.
TEST_F(AccountLogin, AStrangerNeitherTalksNorListsNorIsAnnounced) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  LoopbackClient stranger = server_.Connect();
  LoopbackClient failed = server_.Connect();
  EXPECT_EQ(server_.Exchange(failed, LoginWith("bob", "pear") + kPoll), kLoginFailed + "\a");
  for (LoopbackClient* client : {&stranger, &failed}) {
    const std::string forged = Packet({"SendTo=All", "From=bob", "Text=forged"}) +
                               Packet({"SendTo=Other", "From=bob", "Text=forged"}) +
                               Packet({"SendTo=UserID", "SendTo.UserID=ann", "From=bob", "Text=forged"}) +
                               Packet({"Code=AskUserList"});
    EXPECT_EQ(server_.Exchange(*client, forged + kPoll), "\a") << "the stranger was answered";
  }
  EXPECT_EQ(server_.Packets().Counters().strangerRelays, 6u);
  stranger.Close();
  failed.Close();
  server_.AwaitClientCount(1);
  EXPECT_EQ(server_.Poll(ann), "\a") << "a stranger's packet or departure reached a user";
  // Once logged in, the same packets go as ever.
  LoopbackClient bob = server_.Connect();
  EXPECT_EQ(server_.Exchange(bob, LoginWith("bob", "banana") + Packet({"SendTo=UserID", "SendTo.UserID=ann", "Text=hi"}) + kPoll),
            OkLogin("bob") + "\a");
  EXPECT_EQ(server_.Poll(ann), UserIn("bob") + Packet({"SendTo=UserID", "SendTo.UserID=ann", "Text=hi"}) + "\a");
}

// A reload's accounts hold for the logins that come next; those logged in
// stay.
TEST_F(AccountLogin, NewAccountsHoldForLaterLogins) {
  LoopbackClient ann = LoggedIn("ann", "apple");
  server_.Service().SetAccounts(
      std::make_shared<const TAccounts>(TAccounts::Parse("carol:" + HashPassword("cherry") + "\n", "accounts")), 5);
  LoopbackClient carol = LoggedIn("carol", "cherry");
  LoopbackClient bob = server_.Connect();
  EXPECT_EQ(server_.Exchange(bob, LoginWith("bob", "banana") + kPoll), kLoginFailed + "\a");
  EXPECT_EQ(server_.LoggedInUsers(), (Lines{"ann", "carol"}));

  // Without accounts every login is accepted again, and nothing new is sent.
  server_.Service().SetAccounts(nullptr, 5);
  EXPECT_EQ(server_.Exchange(bob, LoginWith("bob", "") + kPoll), OkLogin("bob") + "\a");
}

}  // namespace
