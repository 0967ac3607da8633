#pragma once

#include <sys/resource.h>

namespace support {

// The number of descriptors the process holds open.
int OpenDescriptorCount();

// Fails the running test if, when it is destroyed, the process holds another
// number of descriptors than when it was created. Declare it before the
// objects under test so that it is checked after they are gone.
class DescriptorLeakCheck {
 public:
  DescriptorLeakCheck();
  ~DescriptorLeakCheck();
  DescriptorLeakCheck(const DescriptorLeakCheck&) = delete;
  DescriptorLeakCheck& operator=(const DescriptorLeakCheck&) = delete;

 private:
  int before_;
};

// Lowers the soft RLIMIT_NOFILE for its lifetime and restores the old limits.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The number the next new descriptor would get.
int LowestFreeDescriptor();

}  // namespace support
