#pragma once

#include <unistd.h>

// A file descriptor its holder owns: closed when the holder goes, unless
// handed on or closed before.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  TDescriptor(TDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  TDescriptor& operator=(TDescriptor&&) = delete;
  int Get() const { return fd_; }
  // Closes it now, for close's answer: false, with errno, on a failure.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};
