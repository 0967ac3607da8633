/*
 * Drives the workers of a run as one: starts and stops them, passes wake-ups on and adds up their
 * counts and histograms. Start reaches just the workers that exist by then, so clients that need a
 * thread of their own are added before it.
 */
#include "Crew.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Clock.h"

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// A window of 0 or less goes to the workers as 0. Otherwise each gets an equal share, rounded down
// but at least 1: 10 over 4 threads gives 2 each, 2 over 4 gives 1 each.
Crew::Crew(const Options& options, int admissionWindow)
    : target_(Loopback(options.port)),
      admissionPerWorker_(admissionWindow <= 0 ? 0 : std::max(1, admissionWindow / options.threads)),
      tls_(options.tls ? std::make_unique<TlsContext>(options.tlsCa) : nullptr),
      shared_(static_cast<std::size_t>(options.threads)) {
  for (int i = 0; i < options.threads; ++i)
    workers_.push_back(std::make_unique<Worker>(target_, admissionPerWorker_, tls_.get()));
}

Crew::~Crew() { Stop(); }

void Crew::Start() {
  running_ = true;
  for (auto& worker : workers_) worker->Start();
}

// The flag lets the destructor follow an explicit Stop without stopping the workers twice.
void Crew::Stop() {
  if (!running_) return;
  running_ = false;
  for (auto& worker : workers_) worker->Stop();
}

void Crew::WakeAll() {
  for (auto& worker : workers_) worker->WakeAll();
}

int Crew::Settled() const {
  int settled = 0;
  for (const auto& worker : workers_) settled += worker->SettledCount();
  return settled;
}

// The condition is tested before the clock, so one that already holds succeeds even with seconds
// at 0.
bool Crew::WaitFor(const std::function<bool()>& done, double seconds) const {
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(seconds * kNsPerSecond);
  while (!done()) {
    if (NowNs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::uint64_t Crew::Reads() const {
  std::uint64_t reads = 0;
  for (const auto& worker : workers_) reads += worker->reads.load(std::memory_order_relaxed);
  return reads;
}

Histogram Crew::Latency() const {
  Histogram merged;
  for (const auto& worker : workers_) merged.Merge(worker->latency);
  return merged;
}

Histogram Crew::RoundTrip() const {
  Histogram merged;
  for (const auto& worker : workers_) merged.Merge(worker->roundTrip);
  return merged;
}
