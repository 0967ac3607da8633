#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "Admission.h"
#include "Histogram.h"

class Client;
class TlsContext;

// One thread of the load generator: an epoll loop over its clients, their
// timers, and a wake descriptor through which other threads reach it.
class Worker {
 public:
  // tls, when given, is what every client speaks over; it outlives the worker.
  Worker(const sockaddr_in& target, int admissionWindow, const TlsContext* tls);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Adopt(std::unique_ptr<Client> client);
  void Start();
  void Stop();

  // From any thread.
  void WakeAll();
  void WakeClient(Client& client);

  // From this worker's thread only.
  void Watch(int fd, std::uint32_t events, Client& client);
  void Rewatch(int fd, std::uint32_t events, Client& client);
  void At(Client& client, std::int64_t dueNs);
  void Defer(Client& client);
  // The client's ResumeRead runs after this batch of readiness.
  void ReadLater(Client& client);
  // A client's setup has settled: let the next one in the start order begin.
  void Settled() { admission_.Settle(); }
  int SettledCount() const { return admission_.Settled(); }
  const sockaddr_in& Target() const { return target_; }
  const TlsContext* Tls() const { return tls_; }
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  char* ReadBuffer() { return readBuffer_.get(); }

  // Recorded by this worker's clients; read once the worker has stopped.
  Histogram latency;
  Histogram roundTrip;
  // Receives that brought bytes, readable at any time: how many pieces the
  // server cut its deliveries into.
  std::atomic<std::uint64_t> reads{0};

 private:
  void Run();
  void Admit();
  void DrainWakes();
  void RunTimers();
  void RunDeferred();
  void RunReadLater();
  int TimeoutMs() const;
  void Nudge();

  const sockaddr_in target_;
  const TlsContext* const tls_;
  Admission admission_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wakeAll_{false};
  std::mutex wakeMutex_;
  std::vector<Client*> wakeList_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::size_t admitted_ = 0;
  using Due = std::pair<std::int64_t, Client*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> timers_;
  std::vector<Client*> deferred_;
  std::vector<Client*> readLater_;
  std::unique_ptr<char[]> readBuffer_ = std::make_unique<char[]>(kReadBufferSize);
};
