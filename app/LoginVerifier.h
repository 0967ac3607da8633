#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/LoginThrottle.h"
#include "app/WipedString.h"
#include "platform/EventLoop.h"
#include "platform/WorkerPool.h"

class TAccounts;

// Checks logins against the accounts file without stalling the loop: each
// password is verified against its Argon2id hash on a small pool of worker
// threads, and the verdict comes back to the loop. A user ID that has no
// account is verified against a hash of a random password all the same, so
// that a refusal takes as long whether the user exists or not. A source
// address or user ID that has failed too often lately is refused without a
// check, and so is every login while the pool has as much queued as it can
// verify in a few seconds.
class TLoginVerifier {
 public:
  using TVerdict = std::function<void(bool accepted)>;

  struct TCounts {
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;    // checked and wrong
    std::uint64_t throttled = 0;  // refused unchecked: too many failures
    std::uint64_t busy = 0;       // refused unchecked: the pool was full
  };

  // Seconds of hashing the pool may have queued.
  static constexpr std::uint64_t kQueuedWorkMs = 3000;

  TLoginVerifier(EventLoop& loop, std::shared_ptr<const TAccounts> accounts, unsigned failuresPerMinute,
                 std::size_t threads = DefaultThreads());
  ~TLoginVerifier();
  TLoginVerifier(const TLoginVerifier&) = delete;
  TLoginVerifier& operator=(const TLoginVerifier&) = delete;

  // Starts the check of a login from source (the peer's address). A login
  // refused at once gives nothing, and verdict is not called; otherwise
  // verdict runs on the loop later, unless the ticket is forgotten first.
  std::optional<TWorkerPool::Ticket> Verify(std::string_view userID, std::string_view password,
                                            std::string_view source, TVerdict verdict);
  void Forget(TWorkerPool::Ticket ticket) { pool_->Forget(ticket); }

  // For the logins checked from now on; checks already started go on with
  // the hashes they were given.
  void SetAccounts(std::shared_ptr<const TAccounts> accounts) { accounts_ = std::move(accounts); }
  void SetFailuresPerMinute(unsigned limit) { throttle_.SetLimit(limit); }
  // Forgets failures whose minute is over (the sweep calls it).
  void Prune();

  const TCounts& Counts() const { return counts_; }
  std::size_t Pending() const { return pool_->Pending(); }
  // Verifications the pool may have queued before logins are refused: as
  // many as its threads finish in kQueuedWorkMs, at the time the recent
  // ones took (threads verifying at once share the memory bandwidth, and
  // each takes longer).
  std::size_t Capacity() const { return capacity_; }

  // Half the processors, from 1 to 4: verifying is meant to be slow, and the
  // loop keeps a processor of its own.
  static std::size_t DefaultThreads();

 private:
  // Folds a verification's time into the recent one, and sizes the queue.
  void Measured(double ms, double weight);

  std::shared_ptr<const TAccounts> accounts_;
  // The hash that a user ID without an account is checked against.
  TWipedString dummy_;
  // How long a verification has lately taken, on its worker.
  double verifyMs_ = 1;
  std::size_t capacity_ = 1;
  TLoginThrottle throttle_;
  TCounts counts_;
  // Last, so that it stops, and drops its jobs, before what they use goes.
  std::unique_ptr<TWorkerPool> pool_;
};
