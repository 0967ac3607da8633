#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// The packets broadcast to the logged-in records of the packet server, each
// kept once, with its 0x07, instead of once in every recipient's queue. A
// listening record's queue is its own send queue followed by the log from
// the position where it joined or last took its share; the log drops only
// what every listener has taken.
//
// The log also keeps an upper bound of the listeners' queue reach, the queue
// length less the log's end, so that a broadcast tells in one comparison that
// it takes no queue past its cap.
class TBroadcastLog {
 public:
  using Position = std::uint64_t;

  Position End() const { return FBase + FBytes.size(); }
  std::size_t Size() const { return FBytes.size(); }
  // Appends text and one 0x07; returns the position where they start.
  Position Append(std::string_view text);
  // The bytes from `from` up to `to`; neither lies before what was dropped.
  std::string_view Between(Position from, Position to) const;
  std::string_view From(Position from) const { return Between(from, End()); }

  // Drops the bytes before `from`, which every listener has taken.
  void DropBefore(Position from);
  // True once the log has grown enough since the last drop to be worth the
  // walk that finds what every listener has taken.
  bool WantsDrop() const { return FBytes.size() >= FDropAt; }
  // Gives back the memory the log does not use.
  void ReleaseSpareMemory();

  // Listeners: records join when they log in and leave when they log out or
  // lose their connection.
  void Join(std::int64_t reach);
  void Leave() { --FListeners; }
  int Listeners() const { return FListeners; }

  // A listener's queue holds Reach + End() bytes.
  static std::int64_t Reach(std::size_t queued, Position from) {
    return static_cast<std::int64_t>(queued) - static_cast<std::int64_t>(from);
  }
  // Raises the bound to a listener's grown reach.
  void NoteReach(std::int64_t reach) {
    if (reach > FReachBound) FReachBound = reach;
  }
  // Sets the bound to what a walk over every listener found.
  void SetReachBound(std::int64_t reach) { FReachBound = reach; }
  // False when no listener's queue can pass cap by another `bytes`.
  bool MayPass(std::size_t bytes, std::size_t cap) const {
    return Passes(FReachBound, bytes, cap);
  }
  bool Passes(std::int64_t reach, std::size_t bytes, std::size_t cap) const {
    return reach + static_cast<std::int64_t>(End() + bytes) > static_cast<std::int64_t>(cap);
  }

  // A reach below any listener's: the bound with no listener at all.
  static constexpr std::int64_t kNoReach = std::numeric_limits<std::int64_t>::min() / 2;

 private:
  static constexpr std::size_t kDropStart = 64 * 1024;

  std::string FBytes;
  Position FBase = 0;
  std::size_t FDropAt = kDropStart;
  std::int64_t FReachBound = kNoReach;
  int FListeners = 0;
};
