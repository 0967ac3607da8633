/*
 * Samples another process through the text files under its /proc directory, which are opened
 * afresh for each figure. Most figures are single lines of the status file; processor time and run
 * counts need parsing of their own. A process that has gone yields zeros rather than errors, so a
 * caller that must tell the two apart asks Alive.
 */
#include "ProcWatch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, on which the parsers here fall back to 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProcWatch::ProcWatch(int pid) : dir_("/proc/" + std::to_string(pid)) {}

// The directory exists until the process has been reaped, so a zombie still counts as alive.
bool ProcWatch::Alive() const {
  struct stat info{};
  return stat(dir_.c_str(), &info) == 0;
}

double ProcWatch::CpuSeconds() const {
  const std::string stat = ReadFile(dir_ + "/stat");
  // The command name may hold blanks and parentheses; the fields that follow
  // the last ')' start with the state (field 3), so utime and stime (fields
  // 14 and 15) are the 12th and 13th of them.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) user = std::stoull(field);
    if (i == 13) system = std::stoull(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::int64_t ProcWatch::StatusField(const std::string& name) const {
  std::istringstream status(ReadFile(dir_ + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow at once, so that a name which is only the start of a longer one does
    // not match. From "VmRSS:    1234 kB" stoll skips the blanks and stops at the unit, giving
    // 1234.
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':')
      return std::stoll(line.substr(name.size() + 1));
  }
  return 0;
}

std::int64_t ProcWatch::RssKb() const { return StatusField("VmRSS"); }

std::int64_t ProcWatch::PeakRssKb() const { return StatusField("VmHWM"); }

std::uint64_t ProcWatch::ContextSwitches() const {
  return static_cast<std::uint64_t>(StatusField("voluntary_ctxt_switches") +
                                    StatusField("nonvoluntary_ctxt_switches"));
}

int ProcWatch::Threads() const { return static_cast<int>(StatusField("Threads")); }

std::uint64_t ProcWatch::RunCount() const {
  DIR* tasks = opendir((dir_ + "/task").c_str());
  if (!tasks) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(tasks)) {
    // Leaves out the entries "." and ".."; the others are thread IDs.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(tasks);
  std::uint64_t total = 0;
  for (const auto& name : names) {
    // schedstat: time on processor, time waiting, number of times run.
    std::istringstream fields(ReadFile(dir_ + "/task/" + name + "/schedstat"));
    std::uint64_t onCpu = 0, waiting = 0, runs = 0;
    // A thread that ended after the listing has no file left to read, so it adds nothing. The
    // total covers the threads alive now, not those that have exited.
    if (fields >> onCpu >> waiting >> runs) total += runs;
  }
  return total;
}
