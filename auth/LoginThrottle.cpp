/*
 * Counts failed logins per key within a time window, plus attempts still running. A Begin that
 * returned true needs its End, or the key stays pending and Prune keeps it.
 */
#include "auth/LoginThrottle.h"

unsigned TLoginThrottle::Count(const std::string& key, std::uint64_t nowMs) const {
  const auto found = counts_.find(key);
  if (found == counts_.end()) return 0;
  const TCount& count = found->second;
  // 2 pending and 3 failures give 5, or 2 once the window has passed.
  return count.pending + (nowMs - count.windowStart < kWindowMs ? count.failures : 0);
}

bool TLoginThrottle::Begin(const std::string& key, std::uint64_t nowMs) {
  auto found = counts_.find(key);
  if (found == counts_.end()) {
    // Only new keys are turned away when the table is full.
    if (counts_.size() >= kMaxKeys) return false;
    found = counts_.emplace(key, TCount{nowMs, 0, 0}).first;
  }
  ++found->second.pending;
  return true;
}

void TLoginThrottle::End(const std::string& key, std::uint64_t nowMs, bool failed) {
  const auto found = counts_.find(key);
  if (found == counts_.end()) return;
  TCount& count = found->second;
  if (count.pending > 0) --count.pending;
  if (!failed) return;
  // Attempts still running carry over into the new window, as their own End will subtract them.
  if (nowMs - count.windowStart >= kWindowMs) count = {nowMs, 0, count.pending};
  ++count.failures;
}

void TLoginThrottle::Prune(std::uint64_t nowMs) {
  std::erase_if(counts_, [nowMs](const auto& entry) {
    return entry.second.pending == 0 && nowMs - entry.second.windowStart >= kWindowMs;
  });
}
