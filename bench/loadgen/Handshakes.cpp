// handshakes: K clients that each connect, wait for the server's first
// answer (our greeting; on Redis the PONG to the PING sent on connecting)
// and leave, over and over, for D seconds. Over TLS every connection makes
// a full handshake, since no session is offered again, and the answer shows
// that the server finished its side too.
#include <atomic>
#include <chrono>
#include <thread>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "NetStat.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Worker.h"

namespace {

struct Run {
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> made{0};
  std::atomic<std::uint64_t> failures{0};
};

class Knocker final : public Client {
 public:
  Knocker(Worker& worker, Run& run, Target target) : Client(worker, target), run_(run) {}

  void Start() override { Begin(); }

  void OnDeferred() override {
    if (!run_.stopping) Begin();
  }

 protected:
  void OnEvent(const Event& event) override {
    if (event.kind != Event::Kind::Greeting) return;
    Home().roundTrip.Record(NowNs() - startNs_);
    ++run_.made;
    Disconnect();
    // A new connection now could receive readiness meant for the old one.
    Home().Defer(*this);
  }

  void OnLost() override {
    ++run_.failures;
    Home().Defer(*this);
  }

 private:
  void Begin() {
    startNs_ = NowNs();
    Connect();
  }

  Run& run_;
  std::int64_t startNs_ = 0;
};

}  // namespace

Report RunHandshakes(const Options& o) {
  Run run;
  ProcWatch server(o.pid);
  Crew crew(o, 0);
  for (int i = 0; i < o.concurrency; ++i) crew.Add<Knocker>(run, o.target);

  const std::uint64_t overflowsBefore = ListenOverflows();
  const double cpuBefore = server.CpuSeconds();
  const std::int64_t start = NowNs();
  crew.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const std::uint64_t made = run.made.load();
  const double cpu = server.CpuSeconds() - cpuBefore;
  const std::uint64_t overflows = ListenOverflows() - overflowsBefore;
  const double seconds = static_cast<double>(NowNs() - start) / kNsPerSecond;
  run.stopping = true;
  crew.Stop();

  const Histogram took = crew.RoundTrip();
  Report report(o.shape, o.target);
  report.Add("K", o.concurrency).Add("seconds", seconds).Add("handshakes", made);
  report.Add("handshakes_per_s", seconds > 0 ? static_cast<double>(made) / seconds : 0.0);
  report.Add("failures", run.failures.load()).Add("listen_overflows", overflows);
  report.Add("p50_us", static_cast<double>(took.Percentile(0.50)) / 1000);
  report.Add("p99_us", static_cast<double>(took.Percentile(0.99)) / 1000);
  report.Add("max_us", static_cast<double>(took.Max()) / 1000);
  report.Add("server_cpu_s", cpu);
  report.Add("cpu_us_per_handshake", made > 0 ? cpu * 1e6 / static_cast<double>(made) : 0.0);
  return report;
}
