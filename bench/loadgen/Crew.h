#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Histogram.h"
#include "Options.h"
#include "Tls.h"
#include "Worker.h"

// The worker threads of one run and the clients spread over them, round
// robin. The admission window (connects in flight while setting up) is
// shared out among the workers. The options give the threads, the port and
// whether the clients speak TLS.
class Crew {
 public:
  Crew(const Options& options, int admissionWindow);
  ~Crew();

  template <typename C, typename... Args>
  C& Add(Args&&... args) {
    Worker& worker = *workers_[static_cast<std::size_t>(added_) % shared_];
    auto client = std::make_unique<C>(worker, std::forward<Args>(args)...);
    ++added_;
    C& added = *client;
    worker.Adopt(std::move(client));
    return added;
  }

  // A client on a thread of its own, so that no other client's work delays
  // what it measures.
  template <typename C, typename... Args>
  C& AddAlone(Args&&... args) {
    workers_.push_back(std::make_unique<Worker>(target_, admissionPerWorker_, tls_.get()));
    Worker& worker = *workers_.back();
    auto client = std::make_unique<C>(worker, std::forward<Args>(args)...);
    C& added = *client;
    worker.Adopt(std::move(client));
    return added;
  }

  void Start();
  void Stop();
  void WakeAll();
  // Clients whose setup has settled, over all workers.
  int Settled() const;
  std::uint64_t Reads() const;
  // Checks done every millisecond until it holds or the time is up.
  bool WaitFor(const std::function<bool()>& done, double seconds) const;

  // Merged over the workers; valid after Stop.
  Histogram Latency() const;
  Histogram RoundTrip() const;
 private:
  const sockaddr_in target_;
  const int admissionPerWorker_;
  const std::unique_ptr<TlsContext> tls_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t shared_;  // the workers that Add spreads clients over
  int added_ = 0;
  bool running_ = false;
};
