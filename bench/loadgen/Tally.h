#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// The counters that all clients of one run share, on every thread.
struct Tally {
  // Whether the logins are over: all users are in and have been told of one
  // another, or a connection was lost.
  bool LoginsOver(int users, std::uint64_t expectedNotices) const {
    return lost > 0 || (joined == users && notices >= expectedNotices);
  }

  std::atomic<int> joined{0};
  std::atomic<int> lost{0};
  std::atomic<std::uint64_t> notices{0};
};

// One after another, each login tells every user already in: users (users-1)/2.
inline std::uint64_t LoginNotices(int users) {
  const auto n = static_cast<std::uint64_t>(users);
  return n * (n - 1) / 2;
}

// Notices counted on a client's thread and added to the shared count once
// per read, so that the shared counter is touched rarely.
class NoticeCount {
 public:
  void Count() { ++pending_; }
  void Flush(std::atomic<std::uint64_t>& total) {
    if (pending_ > 0) total += std::exchange(pending_, 0);
  }

 private:
  std::uint64_t pending_ = 0;
};
