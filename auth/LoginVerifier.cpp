#include "auth/LoginVerifier.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "auth/Accounts.h"
#include "base/Log.h"
#include "loop/Application.h"

// One login's check, shared by the worker that runs it and the loop that
// hears of it; the secrets are wiped on the worker as soon as it is done.
struct TLoginVerifier::TCheck {
  TWipedString hash;
  TWipedString password;
  bool known = false;
  bool accepted = false;
  double ms = 0;
};

struct TLoginVerifier::TLogin {
  Ticket ticket = 0;
  // From an address and for a user ID without recent failures.
  bool clean = false;
  std::uint64_t submittedAt = 0;
  // Not checked before this: a user ID's slow lane.
  std::uint64_t readyAt = 0;
  std::string address;
  std::string user;
  std::string pair;
  std::shared_ptr<TCheck> check;
  TVerdict verdict;
  // The pool's job, once it runs.
  std::optional<TWorkerPool::Ticket> job;
};

std::array<std::pair<TLoginThrottle*, const std::string*>, 3> TLoginVerifier::CountsOf(const TLogin& login) {
  return {{{&addresses_, &login.address}, {&users_, &login.user}, {&pairs_, &login.pair}}};
}

std::size_t TLoginVerifier::DefaultThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

TLoginVerifier::TLoginVerifier(EventLoop& loop, std::shared_ptr<const TAccounts> accounts,
                               unsigned failuresPerMinute, std::size_t threads, TPasswordCheck check)
    : accounts_(std::move(accounts)),
      check_(check ? std::move(check) : TPasswordCheck(VerifyPassword)),
      limit_(failuresPerMinute),
      timer_(loop, [this] { Wake(); }) {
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
  Measured(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), 1.0);
}

TLoginVerifier::~TLoginVerifier() = default;

void TLoginVerifier::Measured(double ms, double weight) {
  verifyMs_ = std::max(1.0, (1 - weight) * verifyMs_ + weight * ms);
  const auto threads = static_cast<double>(pool_->Threads());
  capacity_ = std::max<std::size_t>(pool_->Threads(), static_cast<std::size_t>(threads * kQueuedWorkMs / verifyMs_));
}

std::optional<TLoginVerifier::Ticket> TLoginVerifier::Verify(std::string_view userID, std::string_view password,
                                                             const std::string& source, TVerdict verdict) {
  Expire();
  const std::uint64_t now = Now();
  auto login = std::make_unique<TLogin>();
  login->address = source;
  login->user = std::string(userID);
  // The address key has a fixed length per family, so the pair reads one way.
  login->pair = source + login->user;
  const unsigned address = addresses_.Count(login->address, now);
  const unsigned user = users_.Count(login->user, now);
  bool slow = false;
  if (limit_ > 0) {
    // An address may fail a few users' logins, as the users behind one
    // network address do; each user's only as often as the user's own.
    const bool throttled = address >= kAddressShares * limit_ || pairs_.Count(login->pair, now) >= limit_ ||
                           (user >= limit_ && address > 0);
    if (throttled) {
      ++counts_.throttled;
      return std::nullopt;
    }
    slow = user >= limit_;
  }
  login->clean = limit_ == 0 || (address == 0 && user == 0);
  // Suspects may take half the room; one that is clean makes room if it must.
  const std::size_t suspectRoom = std::max<std::size_t>(1, capacity_ / 2);
  if ((!login->clean && suspects_ >= suspectRoom) || (Pending() >= capacity_ && (!login->clean || !MakeRoom()))) {
    ++counts_.busy;
    return std::nullopt;
  }
  login->submittedAt = login->readyAt = now;
  if (slow) {
    std::uint64_t& next = slowLane_[login->user];
    login->readyAt = std::max(now, next);
    if (login->readyAt - now > kMostWaitMs) {
      ++counts_.throttled;
      return std::nullopt;
    }
    next = login->readyAt + kSlowLaneMs;
  }
  const auto counted = CountsOf(*login);
  for (auto at = counted.begin(); at != counted.end(); ++at) {
    if (at->first->Begin(*at->second, now)) continue;
    // A table with no room: what was begun is undone.
    for (auto begun = counted.begin(); begun != at; ++begun) begun->first->End(*begun->second, now, false);
    ++counts_.busy;
    return std::nullopt;
  }

  auto check = std::make_shared<TCheck>();
  const std::string* hash = accounts_ ? accounts_->Find(userID) : nullptr;
  check->known = hash != nullptr;
  check->hash = TWipedString(hash ? std::string_view(*hash) : dummy_.View());
  check->password = TWipedString(password);
  login->check = std::move(check);
  login->verdict = std::move(verdict);
  login->ticket = ++next_;
  const Ticket ticket = login->ticket;
  if (!login->clean) ++suspects_;
  (login->clean ? clean_ : suspect_).push_back(ticket);
  logins_.emplace(ticket, std::move(login));
  Dispatch();
  ArmTimer();
  return ticket;
}

bool TLoginVerifier::MakeRoom() {
  if (suspect_.empty()) return false;
  RefuseBusy(suspect_.back());
  return true;
}

void TLoginVerifier::RefuseBusy(Ticket ticket) {
  const std::unique_ptr<TLogin> refused = Take(ticket, false);
  ++counts_.busy;
  refused->verdict(false);
}

void TLoginVerifier::Dispatch() {
  // A few jobs ahead of the threads, no more: which login goes next is
  // decided here, not in the pool's own order.
  const std::size_t ahead = 2 * pool_->Threads();
  const std::uint64_t now = Now();
  while (pool_->Pending() < ahead) {
    std::deque<Ticket>* queue = &clean_;
    auto next = clean_.begin();
    if (next == clean_.end()) {
      queue = &suspect_;
      next = std::find_if(suspect_.begin(), suspect_.end(),
                          [&](Ticket ticket) { return logins_.at(ticket)->readyAt <= now; });
      if (next == suspect_.end()) return;
    }
    TLogin& login = *logins_.at(*next);
    queue->erase(next);
    Submit(login);
  }
}

void TLoginVerifier::Submit(TLogin& login) {
  const std::shared_ptr<TCheck> check = login.check;
  const Ticket ticket = login.ticket;
  login.job = pool_->Submit(
      [check, verify = &check_] {
        // Taken out of the check, so that they are wiped however the
        // verification ends.
        const TWipedString password = std::move(check->password);
        const TWipedString hash = std::move(check->hash);
        const auto started = std::chrono::steady_clock::now();
        const bool matches = (*verify)(hash.Str(), password.View());
        check->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        check->accepted = matches && check->known;
      },
      [this, ticket](std::exception_ptr failure) { Finished(ticket, std::move(failure)); });
}

void TLoginVerifier::Finished(Ticket ticket, std::exception_ptr failure) {
  const auto found = logins_.find(ticket);
  if (found == logins_.end()) return;
  const bool accepted = !failure && found->second->check->accepted;
  const std::unique_ptr<TLogin> login = Take(ticket, !accepted);
  if (failure)
    Log::Write(Log::Level::Error, "login", [&] {
      return "login check failed: " + Log::Quote(login->user) + ": " + TApplication::MessageOf(failure);
    });
  else
    Measured(login->check->ms, 0.1);
  ++(accepted ? counts_.accepted : counts_.refused);
  // The next logins get their turn before the verdict, which may throw.
  Dispatch();
  ArmTimer();
  // The verdict may log in, displace and close others, whose departures
  // forget their own tickets (and hand their turns on): this login is out
  // of every list by now.
  login->verdict(accepted);
}

std::unique_ptr<TLoginVerifier::TLogin> TLoginVerifier::Take(Ticket ticket, bool failed) {
  const auto found = logins_.find(ticket);
  std::unique_ptr<TLogin> login = std::move(found->second);
  logins_.erase(found);
  if (!login->job) {
    std::deque<Ticket>& queue = login->clean ? clean_ : suspect_;
    queue.erase(std::find(queue.begin(), queue.end(), ticket));
  }
  if (!login->clean) --suspects_;
  const std::uint64_t now = Now();
  for (const auto& [throttle, key] : CountsOf(*login)) throttle->End(*key, now, failed);
  return login;
}

void TLoginVerifier::Forget(Ticket ticket) {
  const auto found = logins_.find(ticket);
  if (found == logins_.end()) return;
  const bool running = found->second->job.has_value();
  if (running) pool_->Forget(*found->second->job);
  Take(ticket, running);
  Dispatch();
}

void TLoginVerifier::Expire() {
  const std::uint64_t now = Now();
  for (std::deque<Ticket>* queue : {&clean_, &suspect_}) {
    // Oldest first: those that waited too long are at the front.
    while (!queue->empty() && now - logins_.at(queue->front())->submittedAt >= kMostWaitMs)
      RefuseBusy(queue->front());
  }
}

void TLoginVerifier::Wake() {
  Expire();
  Dispatch();
  ArmTimer();
}

void TLoginVerifier::ArmTimer() {
  const std::uint64_t now = Now();
  std::optional<std::uint64_t> due;
  const auto consider = [&](std::uint64_t at) { due = due ? std::min(*due, at) : at; };
  if (!clean_.empty()) consider(logins_.at(clean_.front())->submittedAt + kMostWaitMs);
  for (const Ticket ticket : suspect_) {
    const TLogin& login = *logins_.at(ticket);
    consider(login.submittedAt + kMostWaitMs);
    if (login.readyAt > now) consider(login.readyAt);
  }
  if (!due) {
    if (timer_.Running()) timer_.Stop();
    return;
  }
  // Every login submitted or finished asks; the timer is set again only
  // when what is due first has changed.
  const std::uint64_t at = std::max<std::uint64_t>(*due, now + 1);
  if (timer_.Running() && timerDue_ == at) return;
  timerDue_ = at;
  timer_.Start(static_cast<std::uint32_t>(at - now), false);
}

void TLoginVerifier::Prune() {
  const std::uint64_t now = Now();
  addresses_.Prune(now);
  users_.Prune(now);
  pairs_.Prune(now);
  std::erase_if(slowLane_, [now](const auto& entry) { return entry.second <= now; });
}
