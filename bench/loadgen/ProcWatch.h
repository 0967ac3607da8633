#pragma once

#include <cstdint>
#include <string>

// What the kernel tells about another process: processor time, resident
// memory and how often its threads were put on a processor. Reads /proc on
// every call, so each figure is taken at the moment it is asked for.
class ProcWatch {
 public:
  explicit ProcWatch(int pid);

  bool Alive() const;
  // User plus system time of all threads, in seconds (clock-tick resolution).
  double CpuSeconds() const;
  std::int64_t RssKb() const;
  std::int64_t PeakRssKb() const;
  // Times any thread of the process was scheduled onto a processor.
  std::uint64_t RunCount() const;
  std::uint64_t ContextSwitches() const;
  int Threads() const;

 private:
  std::int64_t StatusField(const std::string& name) const;

  std::string dir_;
};
