#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// Failed logins counted per key (a source address, a user ID) in windows of
// a minute: a key that has failed `limit` times within its window is
// refused without a check until the window ends, so that guessing costs a
// minute per few tries and no hashing. Keys whose window is over are
// forgotten; beyond kMaxKeys new keys go uncounted, so that a spray of
// fresh user IDs cannot grow the table without bound (the hashing it asks
// for is bounded elsewhere).
class TLoginThrottle {
 public:
  static constexpr std::uint64_t kWindowMs = 60'000;
  static constexpr std::size_t kMaxKeys = 1u << 16;

  // 0: no limit.
  explicit TLoginThrottle(unsigned limit = 5) : limit_(limit) {}
  void SetLimit(unsigned limit) { limit_ = limit; }

  // Whether a login under key may be checked now (nowMs: a monotonic time).
  bool Allowed(const std::string& key, std::uint64_t nowMs) const;
  void Failed(const std::string& key, std::uint64_t nowMs);
  // Forgets the keys whose windows are over.
  void Prune(std::uint64_t nowMs);
  std::size_t Keys() const { return failures_.size(); }

 private:
  struct Window {
    std::uint64_t startMs = 0;
    unsigned failures = 0;
  };

  unsigned limit_;
  std::unordered_map<std::string, Window> failures_;
};
