/*
 * Checks logins on a worker pool so that the slow hashing does not hold up the event loop. Verify
 * first turns away throttled keys, then logins beyond the queue's capacity, and both get nullopt
 * without a call to verdict. An admitted login travels as one shared TCheck: the worker fills in
 * the result, and the completion updates the timing, the counters and the throttle before it calls
 * verdict.
 */
#include "app/LoginVerifier.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/Accounts.h"

namespace {

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The prefixes keep an address and a user ID with the same text from sharing one count.
std::string AddressKey(std::string_view source) { return "a:" + std::string(source); }
std::string UserKey(std::string_view userID) { return "u:" + std::string(userID); }

// One login's check, shared by the worker that runs it and the loop that
// hears of it; the secrets are wiped on the worker as soon as it is done.
struct TCheck {
  TWipedString hash;
  TWipedString password;
  bool known = false;
  bool accepted = false;
  double ms = 0;
};

}  // namespace

std::size_t TLoginVerifier::DefaultThreads() {
  // Half the hardware threads, from 1 to 4: 16 give 4, while 1, or 0 for unknown, gives 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

TLoginVerifier::TLoginVerifier(EventLoop& loop, std::shared_ptr<const TAccounts> accounts,
                               unsigned failuresPerMinute, std::size_t threads)
    : accounts_(std::move(accounts)), throttle_(failuresPerMinute) {
  // The dummy costs what a real hash of ours costs, and its making says how
  // long one verification takes here.
  InitSodium();
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  const auto started = std::chrono::steady_clock::now();
  {
    TWipedString password(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    sodium_memzero(random, sizeof random);
    dummy_ = TWipedString(HashPassword(password.View()));
  }
  pool_ = std::make_unique<TWorkerPool>(loop, threads);
  // Weight 1.0 makes this first measurement replace the old value outright. It has to follow the
  // pool's making, because Measured asks the pool for its thread count.
  Measured(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), 1.0);
}

// Keeps a moving average: at 100 ms, a check of 200 ms with weight 0.1 gives 110 ms. The floor of
// 1 ms keeps the division below sound, and capacity never drops under one login per thread.
void TLoginVerifier::Measured(double ms, double weight) {
  verifyMs_ = std::max(1.0, (1 - weight) * verifyMs_ + weight * ms);
  const auto threads = static_cast<double>(pool_->Threads());
  capacity_ = std::max<std::size_t>(pool_->Threads(), static_cast<std::size_t>(threads * kQueuedWorkMs / verifyMs_));
}

TLoginVerifier::~TLoginVerifier() = default;

std::optional<TWorkerPool::Ticket> TLoginVerifier::Verify(std::string_view userID, std::string_view password,
                                                          std::string_view source, TVerdict verdict) {
  const std::uint64_t now = NowMs();
  std::string addressKey = AddressKey(source);
  std::string userKey = UserKey(userID);
  if (!throttle_.Allowed(addressKey, now) || !throttle_.Allowed(userKey, now)) {
    ++counts_.throttled;
    return std::nullopt;
  }
  if (pool_->Pending() >= capacity_) {
    ++counts_.busy;
    return std::nullopt;
  }
  auto check = std::make_shared<TCheck>();
  const std::string* hash = accounts_ ? accounts_->Find(userID) : nullptr;
  check->known = hash != nullptr;
  // An unknown user is checked against the dummy hash, so that the answer takes about as long as
  // for a known one; known then keeps the login from being accepted whatever the outcome.
  check->hash = TWipedString(hash ? std::string_view(*hash) : dummy_.View());
  check->password = TWipedString(password);
  return pool_->Submit(
      [check] {
        const auto started = std::chrono::steady_clock::now();
        const bool matches = VerifyPassword(check->hash.Str(), check->password.View());
        check->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        check->accepted = matches && check->known;
        check->password = TWipedString();
        check->hash = TWipedString();
      },
      [this, check, addressKey = std::move(addressKey), userKey = std::move(userKey), verdict = std::move(verdict)] {
        Measured(check->ms, 0.1);
        if (check->accepted) {
          ++counts_.accepted;
        } else {
          ++counts_.refused;
          const std::uint64_t at = NowMs();
          // A failure counts against both keys, so either the address or the user ID alone can
          // reach the limit.
          throttle_.Failed(addressKey, at);
          throttle_.Failed(userKey, at);
        }
        verdict(check->accepted);
      });
}

void TLoginVerifier::Prune() { throttle_.Prune(NowMs()); }
