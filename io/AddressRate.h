#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/TickClock.h"
#include "io/PeerAddress.h"

// Starts of something costly (a TLS handshake) counted per address: each
// address may start perSecond a second, and twice that at once. Addresses
// whose allowance is full again are forgotten by Prune; beyond
// kMaxAddresses tracked at once, an address not tracked yet is refused, so
// that a spray of addresses cannot grow the table without bound.
class TAddressRate {
 public:
  static constexpr std::size_t kMaxAddresses = 1u << 16;

  // 0: no limit.
  explicit TAddressRate(std::size_t perSecond = 0) : perSecond_(perSecond) {}
  void SetRate(std::size_t perSecond) { perSecond_ = perSecond; }

  // Whether peer may start one more now; it is counted when it may.
  bool Take(const TPeerAddress& peer);
  void Prune();
  std::size_t Addresses() const { return buckets_.size(); }

 private:
  struct TBucket {
    // Thousandths of a start, so that the allowance refills by the millisecond.
    std::uint64_t allowance = 0;
    std::uint64_t at = 0;
  };
  std::uint64_t Burst() const { return 2 * perSecond_ * 1000; }
  void Refill(TBucket& bucket, std::uint64_t now) const;

  std::size_t perSecond_;
  std::unordered_map<std::string, TBucket> buckets_;
  TTickClock clock_;
};
