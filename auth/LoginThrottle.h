#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// Login checks counted per key (a source address, a user ID, or the two
// together): those under way and those that failed within the key's
// minute. A check counts from the moment it is submitted, so that guesses
// sent together are counted together, not only once their verdicts are
// back. Keys with nothing under way whose minute is over are forgotten;
// the table holds at most kMaxKeys, and a check whose key finds no room is
// not started (the hashing it would ask for is bounded elsewhere, so the
// table fills only if that bound is far too large).
class TLoginThrottle {
 public:
  static constexpr std::uint64_t kWindowMs = 60'000;
  static constexpr std::size_t kMaxKeys = 1u << 16;

  // Checks of key under way, and failed within its minute (nowMs: a
  // monotonic time).
  unsigned Count(const std::string& key, std::uint64_t nowMs) const;
  // A check of key starts; false, with nothing counted, when the table is
  // full.
  bool Begin(const std::string& key, std::uint64_t nowMs);
  // The check ended, failed or not.
  void End(const std::string& key, std::uint64_t nowMs, bool failed);
  // Forgets the keys with nothing under way whose windows are over.
  void Prune(std::uint64_t nowMs);
  std::size_t Keys() const { return counts_.size(); }

 private:
  struct TCount {
    std::uint64_t windowStart = 0;
    unsigned failures = 0;
    unsigned pending = 0;
  };

  std::unordered_map<std::string, TCount> counts_;
};
