#pragma once

namespace support {

// A TCP port on which nothing listens right now: the kernel's choice for a
// bind to port 0, released again. Another process may take it meanwhile, so
// whoever uses it must cope with a bind failure.
int FindFreePort();

// A listening socket on every local address, holding a port so that another
// listener cannot bind it. Port 0 takes a free one.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace support
