#include "app/LoginVerifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Accounts.h"
#include "app/LoginThrottle.h"
#include "tests/support/LoopDriver.h"

namespace {

TEST(LoginThrottle, RefusesAKeyAtItsLimitUntilItsMinuteIsOver) {
  TLoginThrottle throttle(3);
  for (std::uint64_t at : {1000u, 2000u}) {
    EXPECT_TRUE(throttle.Allowed("a:192.0.2.1", at));
    throttle.Failed("a:192.0.2.1", at);
  }
  EXPECT_TRUE(throttle.Allowed("a:192.0.2.1", 3000));
  throttle.Failed("a:192.0.2.1", 3000);
  EXPECT_FALSE(throttle.Allowed("a:192.0.2.1", 3001));
  EXPECT_TRUE(throttle.Allowed("a:192.0.2.2", 3001)) << "keys are counted apart";
  EXPECT_FALSE(throttle.Allowed("a:192.0.2.1", 1000 + TLoginThrottle::kWindowMs - 1));
  EXPECT_TRUE(throttle.Allowed("a:192.0.2.1", 1000 + TLoginThrottle::kWindowMs));
  // A failure after the window starts a new one.
  throttle.Failed("a:192.0.2.1", 1000 + TLoginThrottle::kWindowMs);
  EXPECT_TRUE(throttle.Allowed("a:192.0.2.1", 1001 + TLoginThrottle::kWindowMs));

  throttle.Prune(1000 + 2 * TLoginThrottle::kWindowMs);
  EXPECT_EQ(throttle.Keys(), 0u);
}

TEST(LoginThrottle, NoLimitAndAFullTableCountNothing) {
  TLoginThrottle unlimited(0);
  for (int i = 0; i < 100; ++i) unlimited.Failed("u:ann", 5);
  EXPECT_TRUE(unlimited.Allowed("u:ann", 6));
  EXPECT_EQ(unlimited.Keys(), 0u);

  TLoginThrottle throttle(1);
  for (std::size_t i = 0; i < TLoginThrottle::kMaxKeys; ++i) throttle.Failed("u:" + std::to_string(i), 5);
  EXPECT_EQ(throttle.Keys(), TLoginThrottle::kMaxKeys);
  throttle.Failed("u:one more", 5);
  EXPECT_EQ(throttle.Keys(), TLoginThrottle::kMaxKeys) << "the table grew past its bound";
  EXPECT_FALSE(throttle.Allowed("u:7", 6));
}

std::shared_ptr<const TAccounts> OneAccount() {
  return std::make_shared<const TAccounts>(TAccounts::Parse("ann:" + HashPassword("apple") + "\n", "accounts"));
}

// A user ID without an account costs a verification all the same, and is
// refused; so is every password but the right one.
TEST(LoginVerifier, UnknownUsersAreHashedAndRefused) {
  EventLoop loop;
  TLoginVerifier verifier(loop, OneAccount(), 0, 2);
  std::vector<std::pair<std::string, bool>> verdicts;
  const std::pair<std::string, std::string> logins[] = {{"ann", "apple"}, {"nobody", "apple"}, {"ann", "pear"}};
  for (const auto& [user, password] : logins) {
    ASSERT_TRUE(verifier.Verify(user, password, "192.0.2.1", [&verdicts, user = user, password = password](bool ok) {
      verdicts.emplace_back(user + ":" + password, ok);
    }));
  }
  ASSERT_TRUE(support::PumpUntil(loop, [&] { return verdicts.size() == 3; }));
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, (std::vector<std::pair<std::string, bool>>{
                          {"ann:apple", true}, {"ann:pear", false}, {"nobody:apple", false}}));
  EXPECT_EQ(verifier.Counts().accepted, 1u);
  EXPECT_EQ(verifier.Counts().refused, 2u) << "the unknown user was not checked against a hash";
}

// No more hashing is queued than the pool can do in a few seconds: the
// logins past that are refused at once.
TEST(LoginVerifier, RefusesLoginsPastWhatThePoolCanDoSoon) {
  EventLoop loop;
  TLoginVerifier verifier(loop, OneAccount(), 0, 1);
  ASSERT_GE(verifier.Capacity(), 1u);
  std::vector<TWorkerPool::Ticket> tickets;
  int refusedAtOnce = 0;
  for (std::size_t i = 0; i < verifier.Capacity() + 5; ++i) {
    if (const auto ticket = verifier.Verify("ann", "pear", "192.0.2.1", [](bool) {}))
      tickets.push_back(*ticket);
    else
      ++refusedAtOnce;
  }
  // A job counts until the loop hears of it, which it cannot before the
  // test steps it.
  EXPECT_EQ(refusedAtOnce, 5);
  EXPECT_EQ(verifier.Counts().busy, static_cast<std::uint64_t>(refusedAtOnce));
  for (const TWorkerPool::Ticket ticket : tickets) verifier.Forget(ticket);
  EXPECT_EQ(verifier.Pending(), 0u);
}

}  // namespace
