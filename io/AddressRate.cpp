/*
 * Token buckets, one per address: Take makes a bucket on demand, refills it for the time passed
 * and charges it, while Prune drops those full again.
 */
#include "io/AddressRate.h"

#include <algorithm>
#include <iterator>
#include <utility>

void TAddressRate::Refill(TBucket& bucket, std::uint64_t now) const {
  // At 5 a second, 200 ms add 1000, one start; the cap is 10000.
  bucket.allowance = std::min(Burst(), bucket.allowance + (now - bucket.at) * perSecond_);
  bucket.at = now;
}

bool TAddressRate::Take(const TPeerAddress& peer) {
  if (perSecond_ == 0) return true;
  const std::uint64_t now = clock_.Now();
  std::string key = peer.ShareKey();
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxAddresses) return false;
    found = buckets_.emplace(std::move(key), TBucket{Burst(), now}).first;
  }
  TBucket& bucket = found->second;
  Refill(bucket, now);
  if (bucket.allowance < 1000) return false;
  bucket.allowance -= 1000;
  return true;
}

void TAddressRate::Prune() {
  const std::uint64_t now = clock_.Now();
  for (auto at = buckets_.begin(); at != buckets_.end();) {
    Refill(at->second, now);
    // A full bucket equals a newly made one, so erasing it loses nothing.
    at = at->second.allowance >= Burst() ? buckets_.erase(at) : std::next(at);
  }
}
