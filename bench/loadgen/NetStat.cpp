/*
 * Walks each header line of the kernel's TCP statistics in step with its value line until one
 * counter turns up; a missing file, group or counter reads as 0.
 */
#include "NetStat.h"

#include <fstream>
#include <sstream>
#include <string>

std::uint64_t ListenOverflows() {
  // /proc/net/netstat holds pairs of lines: names, then values, per group.
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream name(names), value(values);
    std::string key, number;
    while (name >> key && value >> number) {
      if (key == "ListenOverflows") return std::stoull(number);
    }
  }
  return 0;
}
