// wakeups: with no client at all, how often the server's threads are put on
// a processor, from /proc/<pid>/task/*/schedstat, over D seconds.
#include <chrono>
#include <thread>

#include "Clock.h"
#include "ProcWatch.h"
#include "Shapes.h"

Report RunWakeups(const Options& o) {
  ProcWatch server(o.pid);
  const std::uint64_t runsBefore = server.RunCount();
  const std::uint64_t switchesBefore = server.ContextSwitches();
  const double cpuBefore = server.CpuSeconds();
  const std::int64_t start = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const double seconds = static_cast<double>(NowNs() - start) / kNsPerSecond;
  const std::uint64_t runs = server.RunCount() - runsBefore;

  Report report("wakeups", o.target);
  report.Add("seconds", seconds).Add("threads", server.Threads()).Add("runs", runs);
  report.Add("runs_per_10s", seconds > 0 ? static_cast<double>(runs) * 10 / seconds : 0.0);
  report.Add("context_switches", server.ContextSwitches() - switchesBefore);
  report.Add("server_cpu_s", server.CpuSeconds() - cpuBefore);
  return report;
}
