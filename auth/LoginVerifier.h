#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "auth/LoginThrottle.h"
#include "auth/WipedString.h"
#include "base/TickClock.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"
#include "loop/WorkerPool.h"

class TAccounts;

// Checks logins against the accounts file without stalling the loop: each
// password is verified against its Argon2id hash on a small pool of worker
// threads, and the verdict comes back to the loop. A user ID that has no
// account is verified against a hash of a random password all the same, so
// that a refusal takes as long whether the user exists or not.
//
// Guessing is slow. Every check counts, from the moment it is submitted,
// against its source address, its user ID and the two together: an address
// and a user ID together with failuresPerMinute checks under way or failed
// within the minute are refused unchecked, and so is an address with
// kAddressShares times as many (for all users). So is a user ID at that
// count, but only for addresses that have failed lately themselves; from
// any other address it is still checked, one check a kSlowLaneMs, so that
// guessers spread over many addresses cannot lock its owner out.
//
// The pool never has more waiting than it verifies in kQueuedWorkMs.
// Logins from addresses and for user IDs without recent failures go first
// and may use all of it; the others at most half, and one of them makes
// room for such a login when the queue is full. A login waits for its turn
// at most kMostWaitMs, then is refused as busy.
//
// A check that fails (its verification throws) refuses that login, counted
// as refused, and the log says why; the other logins go on.
class TLoginVerifier {
 public:
  using TVerdict = std::function<void(bool accepted)>;
  using Ticket = std::uint64_t;
  // Whether password matches hash; runs on the pool's threads.
  using TPasswordCheck = std::function<bool(const std::string& hash, std::string_view password)>;

  struct TCounts {
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;    // checked and wrong
    std::uint64_t throttled = 0;  // refused unchecked: too many failures
    std::uint64_t busy = 0;       // refused unchecked: no room, or no turn in time
  };

  // Seconds of hashing the pool may have waiting.
  static constexpr std::uint64_t kQueuedWorkMs = 3000;
  static constexpr std::uint64_t kMostWaitMs = 5000;
  static constexpr std::uint64_t kSlowLaneMs = 1000;
  static constexpr unsigned kAddressShares = 4;

  // Without a check of its own, VerifyPassword checks.
  TLoginVerifier(EventLoop& loop, std::shared_ptr<const TAccounts> accounts, unsigned failuresPerMinute,
                 std::size_t threads = DefaultThreads(), TPasswordCheck check = {});
  ~TLoginVerifier();
  TLoginVerifier(const TLoginVerifier&) = delete;
  TLoginVerifier& operator=(const TLoginVerifier&) = delete;

  // Starts the check of a login from source (the key its address counts
  // under, TPeerAddress::ShareKey). A login refused at once gives nothing,
  // and verdict is not called; otherwise verdict runs on the loop later,
  // unless the ticket is forgotten first: from an event of its own, or,
  // for a waiting login refused to make room or for waiting too long, from
  // within a later call of Verify.
  std::optional<Ticket> Verify(std::string_view userID, std::string_view password, const std::string& source,
                               TVerdict verdict);
  // Its verdict will not be called. A check already running still counts
  // as failed: nobody hears its verdict, but it was a guess.
  void Forget(Ticket ticket);

  // For the logins checked from now on; checks already started go on with
  // the hashes they were given.
  void SetAccounts(std::shared_ptr<const TAccounts> accounts) { accounts_ = std::move(accounts); }
  // 0: no limit.
  void SetFailuresPerMinute(unsigned limit) { limit_ = limit; }
  // Forgets counts whose minute is over (the sweep calls it).
  void Prune();

  const TCounts& Counts() const { return counts_; }
  // Logins waiting for their turn or being checked.
  std::size_t Pending() const { return logins_.size(); }
  // Logins the pool may have waiting or running before logins are refused:
  // as many as its threads finish in kQueuedWorkMs, at the time the recent
  // ones took (threads verifying at once share the memory bandwidth, and
  // each takes longer).
  std::size_t Capacity() const { return capacity_; }

  // Half the processors, from 1 to 4: verifying is meant to be slow, and the
  // loop keeps a processor of its own.
  static std::size_t DefaultThreads();

 private:
  struct TCheck;
  struct TLogin;

  std::uint64_t Now() { return clock_.Now(); }
  // Folds a verification's time into the recent one, and sizes the queue.
  void Measured(double ms, double weight);
  // Makes room for a login without recent failures by refusing the newest
  // waiting one that has some; false when there is none.
  bool MakeRoom();
  // Refuses a waiting login for want of room or of a turn in time.
  void RefuseBusy(Ticket ticket);
  // Hands the pool the next logins whose turn it is.
  void Dispatch();
  void Submit(TLogin& login);
  void Finished(Ticket ticket, std::exception_ptr failure);
  // Refuses the logins that have waited too long.
  void Expire();
  // Expires, dispatches, and sets the timer for the next turn or deadline.
  void Wake();
  void ArmTimer();
  // Takes a login out of its queue and the counts; failed: it counts as a
  // failure.
  std::unique_ptr<TLogin> Take(Ticket ticket, bool failed);
  // The counts a login is counted in, with its key in each.
  std::array<std::pair<TLoginThrottle*, const std::string*>, 3> CountsOf(const TLogin& login);

  std::shared_ptr<const TAccounts> accounts_;
  TPasswordCheck check_;
  // The hash that a user ID without an account is checked against.
  TWipedString dummy_;
  unsigned limit_;
  // How long a verification has lately taken, on its worker.
  double verifyMs_ = 1;
  std::size_t capacity_ = 1;
  TLoginThrottle addresses_;
  TLoginThrottle users_;
  TLoginThrottle pairs_;
  // When a user ID over its count may next be checked from a clean address.
  std::unordered_map<std::string, std::uint64_t> slowLane_;
  TCounts counts_;
  // Every login waiting or being checked; the queues hold those waiting,
  // oldest first: those without recent failures, and the others.
  std::unordered_map<Ticket, std::unique_ptr<TLogin>> logins_;
  std::deque<Ticket> clean_;
  std::deque<Ticket> suspect_;
  // Suspect logins waiting or running; those running are the pool's.
  std::size_t suspects_ = 0;
  Ticket next_ = 0;
  TTickClock clock_;
  LoopTimer timer_;
  std::uint64_t timerDue_ = 0;
  // Last, so that it stops, and drops its jobs, before what they use goes.
  std::unique_ptr<TWorkerPool> pool_;
};
