/*
 * Counts failed logins per key in fixed windows that begin at a key's first failure.
 */
#include "app/LoginThrottle.h"

bool TLoginThrottle::Allowed(const std::string& key, std::uint64_t nowMs) const {
  if (limit_ == 0) return true;
  const auto found = failures_.find(key);
  if (found == failures_.end()) return true;
  const Window& window = found->second;
  return nowMs - window.startMs >= kWindowMs || window.failures < limit_;
}

void TLoginThrottle::Failed(const std::string& key, std::uint64_t nowMs) {
  if (limit_ == 0) return;
  auto found = failures_.find(key);
  if (found == failures_.end()) {
    if (failures_.size() >= kMaxKeys) return;
    found = failures_.emplace(key, Window{nowMs, 0}).first;
  }
  Window& window = found->second;
  // A window begun at 1000 ms is over at 61000 ms; a failure then starts a new one, with a count
  // of 1.
  if (nowMs - window.startMs >= kWindowMs) window = {nowMs, 0};
  ++window.failures;
}

void TLoginThrottle::Prune(std::uint64_t nowMs) {
  std::erase_if(failures_, [nowMs](const auto& entry) { return nowMs - entry.second.startMs >= kWindowMs; });
}
