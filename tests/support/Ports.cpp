/*
 * Gets TCP ports from the kernel by binding sockets to every local address. FindFreePort closes
 * its socket again and returns just the number, while PortHolder goes on to listen and keeps the
 * socket until it is destroyed.
 */
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace support {
namespace {

[[noreturn]] void Fail(const char* api) {
  throw std::runtime_error(std::string(api) + ": " + std::strerror(errno));
}

// Binds a new socket to every local address at port; returns the socket.
int BoundSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    // close may change errno, and Fail builds its message from it, so the bind error is kept
    // across the call.
    const int error = errno;
    close(fd);
    errno = error;
    Fail("bind");
  }
  return fd;
}

// Asks the socket itself, since after a bind to port 0 only the kernel knows the number it chose.
int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

}  // namespace

int FindFreePort() {
  const int fd = BoundSocket(0);
  const int port = LocalPort(fd);
  close(fd);
  return port;
}

PortHolder::PortHolder(int port) : fd_(BoundSocket(port)) {
  // A throwing constructor gets no destructor call, so the socket is closed here.
  try {
    port_ = LocalPort(fd_);
    if (listen(fd_, 1) < 0) Fail("listen");
  } catch (...) {
    close(fd_);
    throw;
  }
}

PortHolder::~PortHolder() { close(fd_); }

}  // namespace support
