#include "redis/RedisDialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

TRedisDialer::TRedisDialer(EventLoop& loop, Connected connected, Failed failed)
    : loop_(loop), connected_(std::move(connected)), failed_(std::move(failed)) {}

TRedisDialer::~TRedisDialer() { CloseSocket(); }

void TRedisDialer::Cancel() {
  CloseSocket();
  addresses_.clear();
}

void TRedisDialer::CloseSocket() {
  watch_.Reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TRedisDialer::Dial(const std::string& host, int port) {
  Cancel();
  // getaddrinfo blocks the loop while it asks the resolver. A Redis server
  // lives on the same network and is named by address or by a name the
  // local resolver knows, so the wait is short; the name is asked afresh at
  // each attempt, so that a server that moves is found again.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    failed_("cannot resolve " + host + ": " + gai_strerror(resolved));
    return;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    TAddress address{};
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.size = entry->ai_addrlen;
    addresses_.push_back(address);
  }
  next_ = 0;
  lastError_ = EADDRNOTAVAIL;
  TryNext();
}

void TRedisDialer::TryNext() {
  while (next_ < addresses_.size()) {
    const TAddress& address = addresses_[next_++];
    fd_ = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      lastError_ = errno;
      continue;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) {
      Ready();
      return;
    }
    if (errno == EINPROGRESS) {
      watch_ = loop_.Watch(fd_, EPOLLOUT, [this](std::uint32_t) { Ready(); });
      return;
    }
    lastError_ = errno;
    CloseSocket();
  }
  addresses_.clear();
  failed_(std::string("connect: ") + std::strerror(lastError_));
}

void TRedisDialer::Ready() {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
  if (error != 0) {
    lastError_ = error;
    CloseSocket();
    TryNext();
    return;
  }
  // Commands leave in small writes; Nagle's algorithm would hold them back.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  watch_.Reset();
  addresses_.clear();
  connected_(std::exchange(fd_, -1));
}
