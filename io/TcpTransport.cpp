#include "io/TcpTransport.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/PieceCursor.h"
#include "io/Scratch.h"

namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

TTcpTransport::~TTcpTransport() { Close(); }

TIoResult TTcpTransport::Read(std::span<char> into) {
  ssize_t received;
  do {
    received = recv(fd_, into.data(), into.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received > 0) return {TIoResult::Status::Done, static_cast<std::size_t>(received), 0};
  if (received == 0) return {TIoResult::Status::Ended, 0, 0};
  if (WouldBlock(errno)) return {TIoResult::Status::WouldBlock, 0, 0};
  return {TIoResult::Status::Failed, 0, errno};
}

TIoResult TTcpTransport::Write(std::span<const TSendPiece> pieces, std::size_t skip) {
  // One sendmsg takes a bounded number of pieces; the caller comes back for
  // the rest once these are written.
  constexpr std::size_t kMaxVectors = 64;
  iovec vectors[kMaxVectors];
  std::size_t count = 0;
  for (TPieceCursor cursor(pieces, skip); !cursor.Done() && count < kMaxVectors;) {
    const std::string_view bytes = cursor.TakeFront();
    vectors[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
  }
  if (count == 0) return {TIoResult::Status::Done, 0, 0};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = count == 1 ? send(fd_, vectors[0].iov_base, vectors[0].iov_len, MSG_NOSIGNAL)
                      : sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return {TIoResult::Status::Done, static_cast<std::size_t>(sent), 0};
  if (WouldBlock(errno)) return {TIoResult::Status::WouldBlock, 0, 0};
  return {TIoResult::Status::Failed, 0, errno};
}

std::uint32_t TTcpTransport::Interest(bool wantRead, bool wantWrite) const {
  return (wantRead ? EPOLLIN | EPOLLRDHUP : 0u) | (wantWrite ? EPOLLOUT : 0u);
}

void TTcpTransport::Close() {
  if (fd_ < 0) return;
  // Bytes the peer sent and nobody read would make close() answer with a
  // reset, and the peer would lose what the socket had already taken from us
  // (a greeting, a flushed queue). Read them away first, within a bound.
  const std::span<char> sink = Scratch::Discard();
  for (int round = 0; round < 128; ++round) {
    const ssize_t drained = recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
    if (drained < static_cast<ssize_t>(sink.size())) break;
  }
  close(fd_);
  fd_ = -1;
}
