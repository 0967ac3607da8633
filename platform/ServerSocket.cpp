#include "platform/ServerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/SocketError.h"

namespace {

constexpr int kBacklog = 5;
// How long accepting pauses when the process is out of descriptors.
constexpr std::uint32_t kAcceptPauseMs = 100;

}  // namespace

TServerSocket::TServerSocket(EventLoop& loop)
    : loop_(loop),
      acceptResume_(loop, [this] {
        if (Active()) listenWatch_.SetEvents(EPOLLIN);
      }),
      removal_(loop.AtEndOfEvent([this] { RemoveClosed(); })) {}

// OnClientRemoved may still be raised from here, so whatever it captures must outlive the server.
TServerSocket::~TServerSocket() { Deactivate(); }

void TServerSocket::SetPort(int port) {
  if (port == port_) return;
  if (Active()) throw ESocketError(kCantChangeWhileActive);
  port_ = port;
}

void TServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (active)
    Open();
  else
    Deactivate();
}

void TServerSocket::Open() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(kCantCreateSocket);

  auto fail = [fd](const char* api) {
    const int error = errno;
    close(fd);
    return ESocketError::FromErrno(error, api);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) throw fail("bind");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (listen(fd, kBacklog) < 0) throw fail("listen");

  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  try {
    listenWatch_ = loop_.Watch(fd, EPOLLIN, [this](std::uint32_t events) {
      if (events & EPOLLERR) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(listenFd_, SOL_SOCKET, SO_ERROR, &error, &size);
        throw ESocketError::Asynchronous(error);
      }
      Accept();
    });
  } catch (...) {
    close(fd);
    throw;
  }
  listenFd_ = fd;
  boundPort_ = ntohs(address.sin_port);
}

void TServerSocket::Deactivate() {
  acceptResume_.Stop();
  while (!connections_.empty()) {
    connections_.back()->Release();
    connections_.pop_back();
  }
  removalDue_ = false;
  if (listenFd_ >= 0) {
    listenWatch_.Reset();
    close(listenFd_);
    listenFd_ = -1;
    boundPort_ = 0;
  }
}

// One connection per event; level-triggered readiness brings the listener
// back while more are pending.
void TServerSocket::Accept() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
    return;
  }
  // Replies leave in small writes; Nagle's algorithm would hold them back.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  connections_.push_back(std::make_unique<TCustomWinSocket>(*this, fd));
  TCustomWinSocket& connection = *connections_.back();
  if (OnClientConnect) OnClientConnect(*this, connection);
}

// Out of descriptors: the pending connection stays in the backlog, and the
// listener is left alone for a moment instead of being reported ready again
// at once, which would spin the loop.
void TServerSocket::PauseAccepting() {
  listenWatch_.SetEvents(0);
  acceptResume_.Start(kAcceptPauseMs, false);
}

void TServerSocket::RemoveClosed() {
  if (!removalDue_) return;
  removalDue_ = false;
  std::erase_if(connections_, [](const auto& connection) { return !connection->Connected(); });
}

TCustomWinSocket* TServerSocket::Connections(int index) const {
  // A negative index is caught here, before the cast would turn it into a huge one.
  if (index < 0 || index >= ActiveConnections()) throw EListError(index);
  return connections_[static_cast<std::size_t>(index)].get();
}
