// churn: K clients that each connect, read the greeting, log in and log out
// (Redis: connect, SUBSCRIBE, UNSUBSCRIBE and QUIT), over and over, for D
// seconds. A cycle ends when the server has closed the connection.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Names.h"
#include "NetStat.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Worker.h"

namespace {

// A cycle this slow has waited for a connect to be retried: the server's
// accept queue was full.
constexpr std::int64_t kSlowCycleNs = 500 * kNsPerMs;

struct Run {
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> slow{0};
};

class Churner final : public Client {
 public:
  Churner(Worker& worker, Run& run, Target target, int index)
      : Client(worker, target), run_(run), user_(NameOf('c', index)) {}

  void Start() override { Begin(); }

  void OnDeferred() override {
    if (!run_.stopping) Begin();
  }

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Wire().Join(Out(), user_, user_);
        if (Wire().NeedsPoll()) Wire().Poll(Out());
        Flush();
        break;
      case Event::Kind::Joined:
        joined_ = true;
        Wire().Leave(Out(), user_);
        Flush();
        break;
      default:
        break;
    }
  }

  void OnLost() override {
    if (joined_) {
      const std::int64_t took = NowNs() - startNs_;
      Home().roundTrip.Record(took);
      ++run_.cycles;
      if (took >= kSlowCycleNs) ++run_.slow;
    } else {
      ++run_.failures;
    }
    // A new connection now could receive readiness meant for the old one.
    Home().Defer(*this);
  }

 private:
  void Begin() {
    joined_ = false;
    startNs_ = NowNs();
    Connect();
  }

  Run& run_;
  const std::string user_;
  std::int64_t startNs_ = 0;
  bool joined_ = false;
};

}  // namespace

Report RunChurn(const Options& o) {
  Run run;
  ProcWatch server(o.pid);
  Crew crew(o, 0);
  for (int i = 0; i < o.concurrency; ++i) crew.Add<Churner>(run, o.target, i);

  const std::uint64_t overflowsBefore = ListenOverflows();
  const double cpuBefore = server.CpuSeconds();
  const std::int64_t start = NowNs();
  crew.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const std::uint64_t cycles = run.cycles.load();
  const double cpu = server.CpuSeconds() - cpuBefore;
  const std::uint64_t overflows = ListenOverflows() - overflowsBefore;
  const double seconds = static_cast<double>(NowNs() - start) / kNsPerSecond;
  run.stopping = true;
  crew.Stop();

  const Histogram cycle = crew.RoundTrip();
  Report report(o.shape, o.target);
  report.Add("K", o.concurrency).Add("seconds", seconds).Add("cycles", cycles);
  report.Add("cycles_per_s", seconds > 0 ? static_cast<double>(cycles) / seconds : 0.0);
  report.Add("failures", run.failures.load()).Add("slow_cycles", run.slow.load());
  report.Add("listen_overflows", overflows);
  report.Add("cycle_p50_us", static_cast<double>(cycle.Percentile(0.50)) / 1000);
  report.Add("cycle_p99_us", static_cast<double>(cycle.Percentile(0.99)) / 1000);
  report.Add("cycle_max_us", static_cast<double>(cycle.Max()) / 1000);
  report.Add("server_cpu_s", cpu);
  report.Add("cpu_us_per_cycle", cycles > 0 ? cpu * 1e6 / static_cast<double>(cycles) : 0.0);
  return report;
}
