#include "io/ListenSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Log.h"
#include "io/SocketError.h"

namespace {

// How long accepting pauses when the process is out of descriptors.
constexpr std::uint32_t kAcceptPauseMs = 100;

// The socket address for an IPv4 or IPv6 literal (empty: every IPv4
// address) and a port; false for anything else.
bool SocketAddress(const std::string& address, int port, sockaddr_storage& storage, socklen_t& size) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    if (address.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  size = sizeof *v6;
  return true;
}

}  // namespace

TListenSocket::TListenSocket(EventLoop& loop, Accepted accepted, std::function<void()> paused)
    : accepted_(std::move(accepted)),
      paused_(std::move(paused)),
      resume_(loop,
              [this] {
                if (Active()) watch_.SetEvents(EPOLLIN);
              }),
      loop_(loop) {}

TListenSocket::~TListenSocket() { Close(); }

bool TListenSocket::IsAddress(const std::string& text) {
  sockaddr_storage storage;
  socklen_t size;
  return !text.empty() && SocketAddress(text, 0, storage, size);
}

void TListenSocket::Open(int port, const std::string& address) {
  if (Active()) return;
  sockaddr_storage storage;
  socklen_t size = 0;
  if (!SocketAddress(address, port, storage, size)) throw ESocketError::FromErrno(EINVAL, "inet_pton");
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(kCantCreateSocket);

  auto fail = [fd](const char* api) {
    const int error = errno;
    close(fd);
    return ESocketError::FromErrno(error, api);
  };
  // A restart must not wait for the earlier run's connections to leave
  // TIME-WAIT; a second listener on the same port is still refused.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (storage.ss_family == AF_INET6) {
    // "::" serves IPv4 clients too, whatever the system's default.
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) < 0) throw fail("bind");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The kernel's largest queue: after a restart every client reconnects at
  // once, and a connect that overflows a short queue is answered with SYN
  // cookies, leaving a client established that the server never saw.
  if (listen(fd, SOMAXCONN) < 0) throw fail("listen");

  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  try {
    watch_ = loop_.Watch(fd, EPOLLIN, [this](std::uint32_t events) { Ready(events); });
  } catch (...) {
    close(fd);
    throw;
  }
  fd_ = fd;
  boundPort_ = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void TListenSocket::Close() {
  resume_.Stop();
  if (fd_ < 0) return;
  watch_.Reset();
  close(fd_);
  fd_ = -1;
  boundPort_ = 0;
}

void TListenSocket::Ready(std::uint32_t events) {
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    throw ESocketError::Asynchronous(error);
  }
  for (int i = 0; i < kAcceptBurst && Active(); ++i) {
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
      return;
    }
    // Replies leave in small writes; Nagle's algorithm would hold them back.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_(fd, TPeerAddress::From(reinterpret_cast<const sockaddr*>(&peer), peerSize));
  }
}

// Out of descriptors: the pending connection stays in the kernel's queue,
// and the listener is left alone for a moment instead of being reported
// ready again at once, which would spin the loop.
void TListenSocket::PauseAccepting() {
  Log::Write(Log::Level::Warn, "descriptors", [this] {
    return "out of descriptors: accepting on port " + std::to_string(BoundPort()) + " paused for " +
           std::to_string(kAcceptPauseMs) + " ms";
  });
  watch_.SetEvents(0);
  resume_.Start(kAcceptPauseMs, false);
  if (paused_) paused_();
}
