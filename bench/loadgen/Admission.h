#pragma once

#include <atomic>

// Lets the clients of one worker connect in their order, at most `window`
// ahead of those whose setup has settled (succeeded or failed), so that a
// short accept queue on the server never overflows and a connect is never
// retried. A window of 0 lets every client start at once. Each worker keeps
// its own: handing the turn to another thread would cost a wake-up per
// connection.
class Admission {
 public:
  explicit Admission(int window) : window_(window) {}

  bool MayStart(int order) const {
    return window_ <= 0 || order < settled_.load(std::memory_order_acquire) + window_;
  }
  void Settle() { settled_.fetch_add(1, std::memory_order_acq_rel); }
  int Settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  const int window_;
  std::atomic<int> settled_{0};
};
