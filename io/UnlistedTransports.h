#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "io/Arrival.h"
#include "io/Transport.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"

// Transports outside the connection list: those in their opening handshake
// (an HTTP request head, later a TLS handshake), which are no client yet,
// and those in their closing one (a WebSocket close frame, an answer still
// to be written), which are no client any more. Each has a deadline; one
// that passes it is closed without more ado, so a peer that opens and
// says nothing, or never answers a farewell, holds a descriptor only for
// so long.
class TUnlistedTransports {
 public:
  // A transport whose opening handshake is done, with where it came from:
  // it becomes a connection.
  using ReadyEvent = std::function<void(std::unique_ptr<TTransport> transport, const TArrival& arrival)>;
  // A transport that leaves its opening handshake without becoming a
  // connection (answered, refused, too slow, evicted or closed).
  using EndedEvent = std::function<void(const TArrival& arrival)>;

  TUnlistedTransports(EventLoop& loop, ReadyEvent onReady, EndedEvent onEnded = nullptr);
  ~TUnlistedTransports();
  TUnlistedTransports(const TUnlistedTransports&) = delete;
  TUnlistedTransports& operator=(const TUnlistedTransports&) = delete;

  // Drives the transport's opening handshake, or hands it on at once when
  // it has none; one that finishes without a connection is closed in order.
  void Open(std::unique_ptr<TTransport> transport, const TArrival& arrival);
  // Drives the closing handshake StartClosing began.
  void Finish(std::unique_ptr<TTransport> transport);
  // Closes every transport now, without waiting for any peer.
  void CloseAll();

  std::size_t Opening() const { return entries_.size() - closing_; }
  std::size_t Closing() const { return closing_; }
  // The arrival of the transport longest in its opening handshake; null
  // when none is.
  const TArrival* OldestOpening() const { return opening_.empty() ? nullptr : &opening_.front()->arrival; }
  // Closes that transport, to make room for a newer one.
  void CloseOldestOpening();

  static constexpr std::uint32_t kOpeningMs = 10000;
  static constexpr std::uint32_t kClosingMs = 3000;
  // Opening handshakes start in one turn until they have taken this long
  // (the first of a turn always starts); the rest wait for the next turn.
  // A full TLS handshake costs the loop about half a millisecond here
  // (X25519, a P-256 or RSA-2048 key), more with dearer keys: the polls of
  // a turn wait for a few handshakes at most.
  static constexpr std::chrono::microseconds kTurnShare{2000};

 private:
  struct Entry {
    std::unique_ptr<TTransport> transport;
    WatchHandle watch;
    std::uint32_t since = 0;
    TArrival arrival;
    bool closing = false;
    // Its opening handshake waits for a turn with time left.
    bool deferred = false;
    // Added before the entries of higher numbers.
    std::uint64_t order = 0;
    std::size_t index = 0;
    // Its place among the opening ones, oldest first, while it is one.
    std::list<Entry*>::iterator opening;
  };

  void Add(std::unique_ptr<TTransport> transport, const TArrival& arrival, bool closing);
  // The entry numbered order if it is still at index, which a removal may
  // have given to another; null otherwise.
  Entry* Find(std::uint64_t order, std::size_t index) const;
  // Steps the entry on readiness; one whose transport throws is removed
  // before the failure goes on.
  void Advance(Entry& entry);
  void Step(Entry& entry);
  void Watch(Entry& entry);
  // Takes the entry out of the list and gives its transport back; an
  // opening one that does not become a connection is told of as ended.
  std::unique_ptr<TTransport> Remove(Entry& entry, bool ready = false);
  void LeaveOpening(Entry& entry, bool ready);
  void Sweep();
  // Moves the entry to its closing handshake.
  void MarkClosing(Entry& entry);
  // Advances, oldest first, the deferred entries and those whose
  // transports hold input that no readiness will report (TLS records
  // already read) and that write nothing now.
  void AdvanceBuffered();
  // Whether an opening handshake may start in this turn.
  bool TurnHasTime();
  // Runs the transport's opening handshake, timed against the turn's share.
  THandshake TimedHandshake(TTransport& transport);
  void Defer(Entry& entry);
  static bool HoldsInput(const TTransport& transport) {
    return transport.HasBufferedInput() && !transport.HasPendingOutput();
  }

  EventLoop& loop_;
  ReadyEvent onReady_;
  EndedEvent onEnded_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::list<Entry*> opening_;
  // Entries in their closing handshake; the rest are opening.
  std::size_t closing_ = 0;
  LoopTimer sweep_;
  LoopTask buffered_;
  std::uint64_t added_ = 0;
  // The turn the share below was spent in.
  std::uint64_t turn_ = 0;
  std::chrono::steady_clock::duration spent_{};
  bool started_ = false;
};
