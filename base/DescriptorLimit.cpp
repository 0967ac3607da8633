/*
 * Reads the process's limits, then writes them back raised; a failure is silent and changes
 * nothing.
 */
#include "base/DescriptorLimit.h"

#include <sys/resource.h>

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}
