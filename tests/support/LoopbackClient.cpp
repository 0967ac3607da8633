/*
 * Drives a non-blocking TCP socket through two buffers: outbox_ holds bytes the kernel has not
 * accepted yet, inbox_ holds bytes received but not taken. Available is the one place that reads
 * the socket and records how the connection ended, and FlushOutput the one place that writes it.
 * WaitUntil joins the two around poll, and the timed reads are WaitUntil followed by a look at
 * what it gathered.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait without limit, so a passed deadline becomes 0.
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

void WaitConnected(int fd, int port) {
  pollfd entry{fd, POLLOUT, 0};
  const int ready = poll(&entry, 1, static_cast<int>(LoopbackClient::kConnectLimit.count()));
  if (ready == 0) Fail("connect to port " + std::to_string(port), ETIMEDOUT);
  // Writability only says that the attempt is over, failed or not; SO_ERROR tells which.
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (ready < 0 || error != 0) Fail("connect to port " + std::to_string(port), ready < 0 ? errno : error);
}

}  // namespace

LoopbackClient::LoopbackClient(int port) : LoopbackClient(port, Options{}) {}

LoopbackClient::LoopbackClient(int port, Options options)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) Fail("socket", errno);
  try {
    // Done before connect because TCP settles the window scale during the handshake.
    if (options.receiveBuffer > 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer) < 0)
      Fail("setsockopt SO_RCVBUF", errno);
    if (!options.from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1) Fail("inet_pton " + options.from, EINVAL);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) Fail("bind " + options.from, errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      if (errno != EINPROGRESS) Fail("connect to port " + std::to_string(port), errno);
      WaitConnected(fd_, port);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    Drop();
    throw;
  }
}

LoopbackClient::~LoopbackClient() { Drop(); }

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      inbox_(std::move(other.inbox_)),
      outbox_(std::move(other.outbox_)),
      end_(other.end_) {}

void LoopbackClient::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void LoopbackClient::Send(std::string_view bytes) {
  outbox_.append(bytes);
  FlushOutput();
}

bool LoopbackClient::FlushOutput() {
  while (!outbox_.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    const ssize_t sent = send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // The server has gone; what it did not take can never arrive.
      outbox_.clear();
      break;
    }
    outbox_.erase(0, static_cast<std::size_t>(sent));
  }
  return outbox_.empty();
}

std::size_t LoopbackClient::Available() {
  char buffer[64 * 1024];
  // Reads until the socket would block or the connection ends. Bytes received before the end stay
  // in inbox_ and can still be taken afterwards.
  while (fd_ >= 0 && end_ == End::Open) {
    const ssize_t received = recv(fd_, buffer, sizeof buffer, 0);
    if (received > 0) {
      inbox_.append(buffer, static_cast<std::size_t>(received));
    } else if (received == 0) {
      end_ = End::Orderly;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno == ECONNRESET) {
      end_ = End::Reset;
    } else {
      Fail("recv", errno);
    }
  }
  return inbox_.size();
}

std::string LoopbackClient::Take(std::size_t count) {
  count = std::min(count, inbox_.size());
  std::string taken = inbox_.substr(0, count);
  inbox_.erase(0, count);
  return taken;
}

bool LoopbackClient::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Reading and testing done() come before the deadline check, so even a limit of 0 sees what
    // has already arrived, and a condition met by the last bytes before the end still succeeds.
    Available();
    if (done()) return true;
    if (fd_ < 0 || end_ != End::Open || Clock::now() >= deadline) return false;
    // POLLOUT is asked for only while bytes are kept; an idle socket is nearly always writable and
    // would turn the wait into a busy loop.
    pollfd entry{fd_, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0};
    if (poll(&entry, 1, MillisecondsUntil(deadline)) > 0 && (entry.revents & POLLOUT)) FlushOutput();
  }
}

std::string LoopbackClient::ReadExactly(std::size_t count, std::chrono::milliseconds limit) {
  // The result is not needed: Take returns fewer bytes if the wait gave up.
  WaitUntil([&] { return inbox_.size() >= count; }, limit);
  return Take(count);
}

std::string LoopbackClient::ReadFor(std::chrono::milliseconds window) {
  // A condition that never holds makes the wait last the whole window, unless the connection ends
  // sooner.
  WaitUntil([] { return false; }, window);
  return Take(inbox_.size());
}

LoopbackClient::End LoopbackClient::WaitForEnd(std::chrono::milliseconds limit) {
  WaitUntil([&] { return end_ != End::Open; }, limit);
  return end_;
}

void LoopbackClient::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close discard unsent data and send a reset.
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Drop();
}

void LoopbackClient::Close() {
  // Bytes left unread would make the close a reset.
  Available();
  Drop();
}

}  // namespace support
