#include "io/UnlistedTransports.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Tick.h"

namespace {

// Deadlines are checked this often: a peer gets its time, give or take this.
constexpr std::uint32_t kSweepMs = 500;

}  // namespace

TUnlistedTransports::TUnlistedTransports(EventLoop& loop, ReadyEvent onReady, EndedEvent onEnded)
    : loop_(loop),
      onReady_(std::move(onReady)),
      onEnded_(std::move(onEnded)),
      sweep_(loop, [this] { Sweep(); }),
      buffered_(loop, [this] { AdvanceBuffered(); }) {}

TUnlistedTransports::~TUnlistedTransports() { CloseAll(); }

void TUnlistedTransports::Open(std::unique_ptr<TTransport> transport, const TArrival& arrival) {
  if (!TurnHasTime()) {
    Add(std::move(transport), arrival, false);
    Defer(*entries_.back());
    return;
  }
  switch (TimedHandshake(*transport)) {
    case THandshake::Ready:
      onReady_(std::move(transport), arrival);
      return;
    case THandshake::Finished:
      if (onEnded_) onEnded_(arrival);
      if (transport->StartClosing(TCloseCause::Normal))
        Add(std::move(transport), arrival, true);
      else
        transport->Close();
      return;
    case THandshake::Waiting:
      Add(std::move(transport), arrival, false);
      return;
  }
}

void TUnlistedTransports::Finish(std::unique_ptr<TTransport> transport) { Add(std::move(transport), {}, true); }

void TUnlistedTransports::CloseAll() {
  sweep_.Stop();
  std::vector<std::unique_ptr<Entry>> entries;
  entries.swap(entries_);
  opening_.clear();
  closing_ = 0;
  for (auto& entry : entries) {
    entry->watch.Reset();
    // Nothing waits for a farewell now: one that throws is dropped, and
    // its descriptor goes with the transport.
    try {
      entry->transport->Close();
    } catch (...) {
    }
  }
}

void TUnlistedTransports::CloseOldestOpening() {
  if (!opening_.empty()) Remove(*opening_.front())->Close();
}

void TUnlistedTransports::Add(std::unique_ptr<TTransport> transport, const TArrival& arrival, bool closing) {
  auto entry = std::make_unique<Entry>();
  entry->transport = std::move(transport);
  entry->since = Tick::Now();
  entry->arrival = arrival;
  entry->closing = closing;
  entry->order = added_++;
  if (closing)
    ++closing_;
  else
    entry->opening = opening_.insert(opening_.end(), entry.get());
  entry->index = entries_.size();
  Entry& added = *entry;
  entries_.push_back(std::move(entry));
  Watch(added);
  if (!sweep_.Running()) sweep_.Start(kSweepMs, true);
}

void TUnlistedTransports::Watch(Entry& entry) {
  // A closing transport reads only once it has written what it owes:
  // bytes from a peer that does not read the answer would otherwise keep
  // the descriptor readable, and the loop spinning, until the deadline.
  const bool writing = entry.transport->HasPendingOutput();
  const std::uint32_t events = entry.transport->Interest(!(entry.closing && writing), writing);
  if (entry.watch)
    entry.watch.SetEvents(events);
  else
    entry.watch = loop_.Watch(entry.transport->Handle(), events, [this, &entry](std::uint32_t) { Advance(entry); });
  if (HoldsInput(*entry.transport)) buffered_.Request();
}

void TUnlistedTransports::AdvanceBuffered() {
  // Oldest first, so that new handshakes cannot keep an old one waiting
  // until its deadline. An entry is found again by its place and number: an
  // advance may remove any, and move the last into a freed place.
  std::vector<std::pair<std::uint64_t, std::size_t>> due;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = *entries_[i];
    if (entry.deferred || HoldsInput(*entry.transport)) due.emplace_back(entry.order, i);
  }
  std::sort(due.begin(), due.end());
  bool missed = false;
  std::exception_ptr failure;
  for (const auto& [order, index] : due) {
    Entry* const entry = Find(order, index);
    if (!entry) {
      missed = true;
      continue;
    }
    // One that throws leaves; the others still get their turn.
    try {
      Advance(*entry);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Those that moved wait for the next run.
  if (missed) buffered_.Request();
  if (failure) std::rethrow_exception(failure);
}

TUnlistedTransports::Entry* TUnlistedTransports::Find(std::uint64_t order, std::size_t index) const {
  return index < entries_.size() && entries_[index]->order == order ? entries_[index].get() : nullptr;
}

bool TUnlistedTransports::TurnHasTime() {
  if (loop_.Turns() != turn_) {
    turn_ = loop_.Turns();
    spent_ = {};
    started_ = false;
  }
  return !started_ || spent_ < kTurnShare;
}

THandshake TUnlistedTransports::TimedHandshake(TTransport& transport) {
  const auto start = std::chrono::steady_clock::now();
  const THandshake state = transport.Handshake();
  spent_ += std::chrono::steady_clock::now() - start;
  started_ = true;
  return state;
}

void TUnlistedTransports::Defer(Entry& entry) {
  // Readiness may bring it back first; the task does in any case, since a
  // transport may have nothing for readiness to report.
  entry.deferred = true;
  buffered_.Request();
}

void TUnlistedTransports::Advance(Entry& entry) {
  const std::uint64_t order = entry.order;
  const std::size_t index = entry.index;
  try {
    Step(entry);
  } catch (...) {
    // A transport that throws goes at once, or readiness would bring it
    // back, and the failure with it, until its deadline.
    if (Entry* const still = Find(order, index)) static_cast<void>(Remove(*still));
    throw;
  }
}

void TUnlistedTransports::Step(Entry& entry) {
  if (entry.closing) {
    if (entry.transport->FinishClosing()) {
      Remove(entry)->Close();
      return;
    }
    Watch(entry);
    return;
  }
  if (!TurnHasTime()) {
    Defer(entry);
    return;
  }
  entry.deferred = false;
  switch (TimedHandshake(*entry.transport)) {
    case THandshake::Waiting:
      Watch(entry);
      return;
    case THandshake::Ready: {
      const TArrival arrival = entry.arrival;
      onReady_(Remove(entry, true), arrival);
      return;
    }
    case THandshake::Finished:
      if (entry.transport->StartClosing(TCloseCause::Normal)) {
        MarkClosing(entry);
        Watch(entry);
      } else {
        Remove(entry)->Close();
      }
      return;
  }
}

void TUnlistedTransports::MarkClosing(Entry& entry) {
  LeaveOpening(entry, false);
  // The closing handshake gets its own time.
  entry.closing = true;
  entry.since = Tick::Now();
  ++closing_;
}

void TUnlistedTransports::LeaveOpening(Entry& entry, bool ready) {
  if (entry.closing) return;
  opening_.erase(entry.opening);
  if (!ready && onEnded_) onEnded_(entry.arrival);
}

std::unique_ptr<TTransport> TUnlistedTransports::Remove(Entry& entry, bool ready) {
  // The watch goes before the transport is handed on: the connection that
  // takes it watches the same descriptor.
  entry.watch.Reset();
  if (entry.closing)
    --closing_;
  else
    LeaveOpening(entry, ready);
  std::unique_ptr<TTransport> transport = std::move(entry.transport);
  const std::size_t index = entry.index;
  std::swap(entries_[index], entries_.back());
  entries_[index]->index = index;
  entries_.pop_back();
  if (entries_.empty()) sweep_.Stop();
  return transport;
}

void TUnlistedTransports::Sweep() {
  const std::uint32_t now = Tick::Now();
  std::exception_ptr failure;
  // From the back: a removal moves the last entry, one already looked at,
  // into the freed place.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    Entry& entry = *entries_[i];
    const std::uint32_t allowed = entry.closing ? kClosingMs : kOpeningMs;
    if (static_cast<std::uint32_t>(now - entry.since) < allowed) continue;
    // One that throws as it closes is gone all the same; the rest are
    // closed on time.
    try {
      Remove(entry)->Close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}
