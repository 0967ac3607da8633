#include "base/ProcessStats.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <exception>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<TProcessStats> ReadStats() {
  const std::optional<std::string> stat = ReadWhole("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The command name, in parentheses, may hold blanks: the fields are
  // counted from its closing parenthesis, which is field 2.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
    if (number == 22) start = std::stoull(field);
    if (number == 23) vsize = std::stoull(field);
    if (number == 24) {
      rss = std::stoull(field);
      break;
    }
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  TProcessStats stats;
  stats.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  stats.residentBytes = rss * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  stats.virtualBytes = vsize;
  // The start is counted from boot; the boot time comes from the clocks
  // rather than /proc/stat, which a service's sandbox may hide.
  const double boot = Seconds(CLOCK_REALTIME) - Seconds(CLOCK_BOOTTIME);
  stats.startTimeSeconds = boot + static_cast<double>(start) / ticks;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxDescriptors = limit.rlim_cur;
  return stats;
}

}  // namespace

std::optional<TProcessStats> ReadProcessStats() {
  try {
    return ReadStats();
  } catch (const std::exception&) {  // a field that is not a number
    return std::nullopt;
  }
}
