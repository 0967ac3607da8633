#include "auth/LoginVerifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/Accounts.h"
#include "auth/LoginThrottle.h"
#include "base/Log.h"
#include "io/PeerAddress.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"

namespace {

using Ticket = TLoginVerifier::Ticket;

TEST(LoginThrottle, CountsChecksUnderWayAndFailuresOfTheMinute) {
  TLoginThrottle throttle;
  const std::string key = "192.0.2.1";
  ASSERT_TRUE(throttle.Begin(key, 1000));
  ASSERT_TRUE(throttle.Begin(key, 1000));
  EXPECT_EQ(throttle.Count(key, 1000), 2u) << "a check counts from its start";
  throttle.End(key, 1500, true);
  throttle.End(key, 1500, false);
  EXPECT_EQ(throttle.Count(key, 1500), 1u) << "one failed, one passed";
  EXPECT_EQ(throttle.Count("192.0.2.2", 1500), 0u) << "keys are counted apart";
  EXPECT_EQ(throttle.Count(key, 1000 + TLoginThrottle::kWindowMs - 1), 1u);
  EXPECT_EQ(throttle.Count(key, 1000 + TLoginThrottle::kWindowMs), 0u) << "the minute is over";

  // A check under way outlives its minute; the key with it.
  ASSERT_TRUE(throttle.Begin(key, 2000));
  throttle.Prune(1000 + 2 * TLoginThrottle::kWindowMs);
  EXPECT_EQ(throttle.Count(key, 1000 + 2 * TLoginThrottle::kWindowMs), 1u);
  // A failure after the window starts a new one.
  throttle.End(key, 1000 + 2 * TLoginThrottle::kWindowMs, true);
  EXPECT_EQ(throttle.Count(key, 1001 + 2 * TLoginThrottle::kWindowMs), 1u);
  throttle.Prune(1000 + 3 * TLoginThrottle::kWindowMs);
  EXPECT_EQ(throttle.Keys(), 0u);
}

TEST(LoginThrottle, AFullTableStartsNoCheckOfANewKey) {
  TLoginThrottle throttle;
  for (std::size_t i = 0; i < TLoginThrottle::kMaxKeys; ++i) ASSERT_TRUE(throttle.Begin(std::to_string(i), 5));
  EXPECT_FALSE(throttle.Begin("one more", 5));
  EXPECT_EQ(throttle.Keys(), TLoginThrottle::kMaxKeys) << "the table grew past its bound";
  EXPECT_TRUE(throttle.Begin("7", 5)) << "a key it holds is still counted";
  EXPECT_EQ(throttle.Count("7", 5), 2u);
}

std::shared_ptr<const TAccounts> Accounts() {
  static const std::string text = "ann:" + HashPassword("apple") + "\nbob:" + HashPassword("banana") + "\n";
  return std::make_shared<const TAccounts>(TAccounts::Parse(text, "accounts"));
}

std::string From(const std::string& host) { return TPeerAddress::Parse(host).ShareKey(); }

// A verifier of one thread whose verdicts the test collects by name.
class Verifier : public testing::Test {
 protected:
  explicit Verifier(unsigned failuresPerMinute = 5) : verifier_(loop_, Accounts(), failuresPerMinute, 1) {}

  std::optional<Ticket> Try(const std::string& name, const std::string& user, const std::string& password,
                            const std::string& host) {
    return verifier_.Verify(user, password, From(host), [this, name](bool accepted) { verdicts_[name] = accepted; });
  }
  // Fails the user's password from host, checked, and waits for the verdict.
  void Fail(const std::string& user, const std::string& host) {
    const std::string name = "fail " + user + " from " + host;
    ASSERT_TRUE(Try(name, user, "wrong", host)) << name << " was not checked";
    ASSERT_TRUE(support::PumpUntil(loop_, [&] { return verdicts_.count(name) == 1; }));
    ASSERT_FALSE(verdicts_[name]);
  }
  testing::AssertionResult Await(const std::string& name) {
    return support::PumpUntil(loop_, [&] { return verdicts_.count(name) == 1; });
  }

  EventLoop loop_;
  TLoginVerifier verifier_;
  std::map<std::string, bool> verdicts_;
};

// A user ID without an account costs a verification all the same, and is
// refused; so is every password but the right one.
TEST_F(Verifier, UnknownUsersAreHashedAndRefused) {
  ASSERT_TRUE(Try("ann:apple", "ann", "apple", "192.0.2.1"));
  ASSERT_TRUE(Try("nobody:apple", "nobody", "apple", "192.0.2.2"));
  ASSERT_TRUE(Try("ann:pear", "ann", "pear", "192.0.2.3"));
  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return verdicts_.size() == 3; }));
  EXPECT_EQ(verdicts_, (std::map<std::string, bool>{{"ann:apple", true}, {"ann:pear", false}, {"nobody:apple", false}}));
  EXPECT_EQ(verifier_.Counts().accepted, 1u);
  EXPECT_EQ(verifier_.Counts().refused, 2u) << "the unknown user was not checked against a hash";
}

// Guesses sent together count from the moment they are submitted: the
// sixth of one address for one user finds five under way and is refused
// unchecked, the right password too.
TEST_F(Verifier, GuessesSubmittedTogetherCountAtOnce) {
  int started = 0;
  for (int i = 0; i < 20; ++i) started += Try("guess " + std::to_string(i), "ann", "guess", "192.0.2.1") ? 1 : 0;
  EXPECT_FALSE(Try("right", "ann", "apple", "192.0.2.1"));
  EXPECT_EQ(started, 5);
  EXPECT_EQ(verifier_.Counts().throttled, 16u);
  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return verdicts_.size() == 5; }));
  EXPECT_EQ(verifier_.Counts().refused, 5u);
  EXPECT_FALSE(Try("still", "ann", "apple", "192.0.2.1")) << "the five failures count for the minute";
}

// One address may fail five logins of one user, and twenty of all users:
// the users behind one network address mistype too.
TEST_F(Verifier, AnAddressWithAUserAndAnAddressAloneAreLimited) {
  for (int i = 0; i < 5; ++i) Fail("ann", "192.0.2.1");
  EXPECT_FALSE(Try("ann again", "ann", "apple", "192.0.2.1"));
  ASSERT_TRUE(Try("bob", "bob", "banana", "192.0.2.1")) << "the address was refused for another user";
  ASSERT_TRUE(Await("bob"));
  EXPECT_TRUE(verdicts_["bob"]);
  for (int i = 0; i < 15; ++i) Fail("user" + std::to_string(i), "192.0.2.1");
  EXPECT_FALSE(Try("twenty-first", "carol", "x", "192.0.2.1"));
  ASSERT_TRUE(Try("elsewhere", "bob", "banana", "192.0.2.2"));
  ASSERT_TRUE(Await("elsewhere"));
  EXPECT_TRUE(verdicts_["elsewhere"]);
}

// Six addresses fail one password each for ann: her ID is over its count,
// so the addresses that failed are refused unchecked, but one without
// failures is still checked, one such check a second.
TEST_F(Verifier, AUserIDOverItsCountIsStillCheckedSlowlyForCleanAddresses) {
  for (int i = 1; i <= 6; ++i) Fail("ann", "192.0.2." + std::to_string(i));
  EXPECT_FALSE(Try("from a guesser", "ann", "apple", "192.0.2.3")) << "an address that failed has no slow lane";

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Try("right", "ann", "apple", "198.51.100.7"));
  ASSERT_TRUE(Await("right"));
  EXPECT_TRUE(verdicts_["right"]) << "the user's owner is locked out";
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(TLoginVerifier::kSlowLaneMs / 2))
      << "the check after the sixth failure did not wait for the slow lane";

  // The lane admits one a second: a queue of five seconds, then refusals.
  int waiting = 0;
  for (int i = 10; i < 30; ++i)
    waiting += Try("lane " + std::to_string(i), "ann", "pear", "198.51.100." + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(waiting, static_cast<int>(TLoginVerifier::kMostWaitMs / TLoginVerifier::kSlowLaneMs));
}

// Logins from addresses and for users without failures may fill the queue,
// and make room when it is full; the others may take no more than half.
TEST_F(Verifier, SuspectsTakeHalfTheRoomAndCleanLoginsMakeRoom) {
  const std::size_t capacity = verifier_.Capacity();
  ASSERT_GE(capacity, 4u);
  const std::size_t half = capacity / 2;
  const auto host = [](const char* net, std::size_t i) {
    return std::string(net) + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  // A login under way makes its address's next ones suspects.
  const std::size_t hosts = capacity / 4;
  for (std::size_t i = 0; i < hosts; ++i)
    ASSERT_TRUE(Try("clean " + std::to_string(i), "fresh" + std::to_string(i), "x", host("10.0.", i)));
  std::size_t suspects = 0;
  for (std::size_t k = 0; k <= half; ++k)
    suspects += Try("suspect " + std::to_string(k), "user" + std::to_string(k), "x", host("10.0.", k % hosts)) ? 1 : 0;
  EXPECT_EQ(suspects, half) << "suspects took more than half the room";
  EXPECT_EQ(verifier_.Counts().busy, 1u);
  // Clean logins take the rest, and then the newest suspect's place.
  for (std::size_t i = hosts + half; i < capacity; ++i)
    ASSERT_TRUE(Try("more " + std::to_string(i), "more" + std::to_string(i), "x", host("10.1.", i)));
  EXPECT_EQ(verifier_.Pending(), capacity);
  ASSERT_TRUE(Try("newcomer", "ann", "apple", "192.0.2.1")) << "a clean login found no room";
  ASSERT_TRUE(Await("suspect " + std::to_string(half - 1)));
  EXPECT_FALSE(verdicts_["suspect " + std::to_string(half - 1)]) << "the newest suspect made room";
  EXPECT_EQ(verifier_.Counts().busy, 2u);
  ASSERT_TRUE(Await("newcomer"));
  EXPECT_TRUE(verdicts_["newcomer"]);
}

// A login that waits longer than kMostWaitMs for its turn is refused busy.
TEST_F(Verifier, ALoginThatWaitsTooLongIsRefusedBusy) {
  support::FakeTick tick(1000);
  ASSERT_TRUE(Try("first", "ann", "apple", "192.0.2.1"));
  ASSERT_TRUE(Try("second", "bob", "banana", "192.0.2.2"));
  ASSERT_TRUE(Try("third", "ann", "apple", "192.0.2.3"));
  tick.Advance(TLoginVerifier::kMostWaitMs);
  // The verifier looks at the time again when asked next.
  ASSERT_TRUE(Try("late", "bob", "banana", "192.0.2.4"));
  EXPECT_EQ(verdicts_, (std::map<std::string, bool>{{"third", false}}))
      << "the login that never had its turn was not refused (two run at once)";
  EXPECT_EQ(verifier_.Counts().busy, 1u);
}

// A forgotten check is never answered. One that was running still counts
// as a guess; one that never ran counts for nothing.
TEST_F(Verifier, AForgottenRunningCheckCountsAsAFailure) {
  std::vector<Ticket> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(*Try("guess " + std::to_string(i), "ann", "x", "192.0.2.1"));
  // Two run (two jobs ahead of one thread); three wait, and are forgotten
  // first, so that none of them takes a running one's place.
  for (auto ticket = tickets.rbegin(); ticket != tickets.rend(); ++ticket) verifier_.Forget(*ticket);
  EXPECT_EQ(verifier_.Pending(), 0u);
  support::PumpFor(loop_, std::chrono::milliseconds(300));
  EXPECT_TRUE(verdicts_.empty());
  // Two failures stand: three more for the pair, then it is refused.
  for (int i = 0; i < 3; ++i) Fail("ann", "192.0.2.1");
  EXPECT_FALSE(Try("sixth", "ann", "apple", "192.0.2.1"));
}

TEST_F(Verifier, ForgettingAWaitingLoginLetsTheNextOneRun) {
  const std::size_t capacity = verifier_.Capacity();
  std::vector<Ticket> tickets;
  for (std::size_t i = 0; i < capacity; ++i)
    tickets.push_back(*Try("login " + std::to_string(i), "fresh" + std::to_string(i), "x",
                           "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
  EXPECT_FALSE(Try("one too many", "ann", "apple", "192.0.2.1"));
  verifier_.Forget(tickets.back());
  ASSERT_TRUE(Try("now", "ann", "apple", "192.0.2.1"));
}

// A verification that throws is that login's refusal, counted and logged
// with the user's name; the logins beside it are checked as ever.
TEST(LoginVerifierFailure, ACheckThatThrowsRefusesThatLoginOnly) {
  std::vector<std::string> lines;
  Log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  EventLoop loop;
  TLoginVerifier verifier(loop, Accounts(), 5, 1, [](const std::string& hash, std::string_view password) {
    if (password == "boom") throw std::runtime_error("out of memory");
    return VerifyPassword(hash, password);
  });
  std::map<std::string, bool> verdicts;
  const auto collect = [&](const std::string& name) { return [&, name](bool accepted) { verdicts[name] = accepted; }; };
  ASSERT_TRUE(verifier.Verify("ann", "boom", From("192.0.2.1"), collect("thrown")));
  ASSERT_TRUE(verifier.Verify("bob", "banana", From("192.0.2.2"), collect("bob")));
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return verdicts.size() == 2; }));
  Log::SetSink(nullptr);
  EXPECT_EQ(verdicts, (std::map<std::string, bool>{{"bob", true}, {"thrown", false}}));
  EXPECT_EQ(verifier.Counts().refused, 1u);
  EXPECT_EQ(verifier.Counts().accepted, 1u);
  EXPECT_EQ(verifier.Pending(), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"error: login check failed: ann: out of memory"});
}

// Verdicts that come back together are each heard, whichever of them
// throws, and none of their logins stays pending.
TEST(LoginVerifierFailure, AVerdictThatThrowsLosesNoOtherVerdict) {
  constexpr int kLogins = 4;
  std::atomic<int> checked{0};
  EventLoop loop;
  std::vector<std::string> reported;
  loop.SetFailureSink([&](std::exception_ptr) { reported.emplace_back("thrown"); });
  TLoginVerifier verifier(loop, Accounts(), 5, kLogins, [&](const std::string& hash, std::string_view password) {
    const bool matches = VerifyPassword(hash, password);
    ++checked;
    return matches;
  });
  std::vector<std::string> heard;
  for (int i = 0; i < kLogins; ++i) {
    std::string name = "login ";
    name.append(std::to_string(i));
    std::string host = "192.0.2.";
    host.append(std::to_string(i + 1));
    ASSERT_TRUE(verifier.Verify("ann", "apple", From(host), [&, name](bool accepted) {
      EXPECT_TRUE(accepted);
      heard.push_back(name);
      if (heard.size() == 1) throw std::runtime_error("the first verdict failed");
    }));
  }
  // Every check done, and its result handed over, before the loop looks.
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (checked < kLogins && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(checked, kLogins);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  support::PumpFor(loop, std::chrono::milliseconds(50));
  EXPECT_EQ(heard.size(), static_cast<std::size_t>(kLogins)) << "verdicts after the throwing one were lost";
  EXPECT_EQ(verifier.Pending(), 0u);
  EXPECT_EQ(verifier.Counts().accepted, static_cast<std::uint64_t>(kLogins));
  EXPECT_EQ(reported, std::vector<std::string>{"thrown"});
}

}  // namespace
