#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class Client;
class Worker;

// How far one sender's messages have got: the copies delivered, counted by
// the receivers on their threads, and whether the sender sleeps until more
// of them arrive to open its window again.
class Gate {
 public:
  void Bind(Worker& worker, Client& owner) {
    worker_ = &worker;
    owner_ = &owner;
  }
  std::uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
  // On a receiver's thread.
  void Deliver(std::uint64_t copies);
  // On the sender's thread: whether fewer than window copies are on their
  // way. When they are not and wake is set, the next delivery wakes the sender.
  bool Open(std::uint64_t sentCopies, std::uint64_t window, bool wake);

 private:
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> waiting_{false};
  Worker* worker_ = nullptr;
  Client* owner_ = nullptr;
};

std::uint64_t DeliveredThrough(const std::vector<Gate>& gates);

// Deliveries counted on a receiver's thread and handed to the senders'
// gates once per read, so that the shared counters are touched rarely.
class DeliveryBatch {
 public:
  // from must be a valid index into the gates handed to Flush.
  void Count(int from);
  void Flush(std::vector<Gate>& gates);

 private:
  std::vector<std::uint64_t> counts_;
  std::vector<int> touched_;
};
