/*
 * Helpers that let tests count, compare and limit the process's open descriptors; the leak check
 * takes one count at construction and another at destruction.
 */
#include "tests/support/Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace support {

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) throw std::runtime_error(std::string("opendir /proc/self/fd: ") + std::strerror(errno));
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // With 0, 1 and 2 open, the listing also shows 3, so 4 - 1 gives 3.
  return count - 1;  // the directory's own descriptor
}

DescriptorLeakCheck::DescriptorLeakCheck() : before_(OpenDescriptorCount()) {}

DescriptorLeakCheck::~DescriptorLeakCheck() {
  const int after = OpenDescriptorCount();
  EXPECT_EQ(after, before_) << "descriptors open after the test, compared with before it";
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0)
    throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
  rlimit lowered = saved_;
  // The hard limit stays, so the destructor can raise the soft one again without privilege.
  lowered.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
    throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
}

DescriptorLimit::~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

int LowestFreeDescriptor() {
  // open() takes the lowest unused number, and closing it frees that number for the next caller.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) throw std::runtime_error(std::string("open /dev/null: ") + std::strerror(errno));
  close(probe);
  return probe;
}

}  // namespace support
