#include "Gate.h"

#include "Worker.h"

void Gate::Deliver(std::uint64_t copies) {
  delivered_.fetch_add(copies);
  if (waiting_.load() && waiting_.exchange(false)) worker_->WakeClient(*owner_);
}

bool Gate::Open(std::uint64_t sentCopies, std::uint64_t window, bool wake) {
  if (sentCopies - Delivered() < window) return true;
  if (!wake) return false;
  waiting_.store(true);
  // A delivery between the test above and the store would find no one
  // waiting; look once more so that it is not lost.
  if (sentCopies - delivered_.load() < window) {
    waiting_.store(false);
    return true;
  }
  return false;
}

std::uint64_t DeliveredThrough(const std::vector<Gate>& gates) {
  std::uint64_t total = 0;
  for (const Gate& gate : gates) total += gate.Delivered();
  return total;
}

void DeliveryBatch::Count(int from) {
  const auto index = static_cast<std::size_t>(from);
  if (index >= counts_.size()) counts_.resize(index + 1);
  if (counts_[index]++ == 0) touched_.push_back(from);
}

void DeliveryBatch::Flush(std::vector<Gate>& gates) {
  for (int from : touched_) {
    const auto index = static_cast<std::size_t>(from);
    gates[index].Deliver(counts_[index]);
    counts_[index] = 0;
  }
  touched_.clear();
}
