#include "platform/CustomWinSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/Limits.h"
#include "platform/ServerSocket.h"
#include "platform/SocketError.h"

namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

TCustomWinSocket::TCustomWinSocket(TServerSocket& server, int handle)
    : server_(server), handle_(handle) {
  try {
    watch_ = server.Loop().Watch(handle, EPOLLIN | EPOLLRDHUP,
                                 [this](std::uint32_t events) { Ready(events); });
  } catch (...) {
    close(handle);
    throw;
  }
}

TCustomWinSocket::~TCustomWinSocket() { Release(); }

void TCustomWinSocket::Ready(std::uint32_t events) {
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length);
    Fail((events & EPOLLHUP) ? TErrorEvent::eeDisconnect : TErrorEvent::eeGeneral,
         error ? error : ECONNRESET);
    return;
  }
  if (events & EPOLLOUT) {
    WriteOutput();
    if (state_ == State::Closed) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) return;
  if (!readArmed_) {
    // Bytes from an earlier event still wait untaken; receiving now would
    // put newer bytes before them. Only a hang-up is reported meanwhile.
    if (events & EPOLLHUP) Close();
    return;
  }

  // The receive both tells whether bytes wait and takes them: the read event
  // is raised only for bytes, and a receive of nothing is the peer's close.
  const ssize_t received = Receive(ScratchBuffer());
  if (received > 0) {
    received_ = std::string_view(ScratchBuffer().data(), static_cast<std::size_t>(received));
    if (server_.OnClientRead) server_.OnClientRead(server_, *this);
    // Like a message-based socket, a connection that was not read from is
    // not reported readable again until it is; the bytes wait here.
    if (!received_.empty() && state_ == State::Open) {
      unread_.assign(received_);
      readArmed_ = false;
      UpdateWatch();
    }
    received_ = {};
  } else if (received == 0) {
    Close();
  } else if (!WouldBlock(errno)) {
    Fail(TErrorEvent::eeReceive, errno);
  }
}

std::span<char> TCustomWinSocket::ScratchBuffer() {
  // One thread serves every connection: the bytes of one receive are handed
  // out and appended elsewhere before the next receive on any connection.
  static char scratch[64 * 1024];
  return scratch;
}

ssize_t TCustomWinSocket::Receive(std::span<char> into) {
  ssize_t received;
  do {
    received = recv(handle_, into.data(), into.size(), 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

ssize_t TCustomWinSocket::Send(std::string_view bytes) {
  ssize_t sent;
  do {
    sent = send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t TCustomWinSocket::SendGathered(std::initializer_list<std::string_view> pieces) {
  // The callers hand over at most a few pieces: a queue, the broadcasts
  // that follow it, a terminator.
  std::array<iovec, 4> vectors{};
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (count == vectors.size()) throw std::logic_error("SendPieces takes at most 4 pieces");
    vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (count == 1) return Send(std::string_view(static_cast<const char*>(vectors[0].iov_base), vectors[0].iov_len));
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = sendmsg(handle_, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

std::string_view TCustomWinSocket::ReceiveText() {
  if (state_ == State::Closed) return {};
  if (!readArmed_) {
    readArmed_ = true;
    UpdateWatch();
  }
  if (!unread_.empty()) {
    const std::span<char> scratch = ScratchBuffer();
    const std::size_t count = std::min(unread_.size(), scratch.size());
    unread_.copy(scratch.data(), count);
    unread_.erase(0, count);
    return std::string_view(scratch.data(), count);
  }
  if (!received_.empty()) return std::exchange(received_, std::string_view());

  const ssize_t received = Receive(ScratchBuffer());
  if (received > 0) return std::string_view(ScratchBuffer().data(), static_cast<std::size_t>(received));
  // A receive of nothing is the peer's close, which comes as an event of its own.
  if (received < 0 && !WouldBlock(errno)) Fail(TErrorEvent::eeReceive, errno);
  return {};
}

void TCustomWinSocket::SendText(std::string_view text) { SendPieces({text}); }

void TCustomWinSocket::SendPieces(std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  if (state_ == State::Closed || total == 0) return;
  std::size_t sent = 0;
  if (PendingOutput() == 0) {
    const ssize_t result = SendGathered(pieces);
    if (result < 0) {
      if (!WouldBlock(errno)) {
        Fail(TErrorEvent::eeSend, errno);
        return;
      }
    } else {
      sent = static_cast<std::size_t>(result);
    }
    if (sent == total) return;
  }
  if (PendingOutput() + (total - sent) > Limits::kMaxUnsentOutput) {
    Close();
    return;
  }
  if (outputSent_ > 0 && outputSent_ >= output_.size() / 2) {
    output_.erase(0, outputSent_);
    outputSent_ = 0;
  }
  for (const std::string_view piece : pieces) {
    const std::size_t skipped = std::min(sent, piece.size());
    output_.append(piece.substr(skipped));
    sent -= skipped;
  }
  UpdateWatch();
}

void TCustomWinSocket::WriteOutput() {
  if (PendingOutput() == 0) return;
  const ssize_t sent = Send(std::string_view(output_).substr(outputSent_));
  if (sent < 0) {
    if (!WouldBlock(errno)) Fail(TErrorEvent::eeSend, errno);
    return;
  }
  outputSent_ += static_cast<std::size_t>(sent);
  if (PendingOutput() > 0) return;  // the socket is full; wait for the next EPOLLOUT
  // An idle connection keeps no output capacity.
  std::string().swap(output_);
  outputSent_ = 0;
  UpdateWatch();
}

void TCustomWinSocket::UpdateWatch() {
  if (state_ == State::Closed) return;
  std::uint32_t events = readArmed_ ? (EPOLLIN | EPOLLRDHUP) : 0;
  if (PendingOutput() > 0) events |= EPOLLOUT;
  watch_.SetEvents(events);
}

void TCustomWinSocket::Fail(TErrorEvent event, int code) {
  int errorCode = code;
  if (server_.OnClientError) server_.OnClientError(server_, *this, event, errorCode);
  Close();
  if (errorCode == 0) return;
  if (event == TErrorEvent::eeSend) throw ESocketError::FromErrno(errorCode, "send");
  if (event == TErrorEvent::eeReceive) throw ESocketError::FromErrno(errorCode, "recv");
  throw ESocketError::Asynchronous(errorCode);
}

void TCustomWinSocket::Close() {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  // The socket is closed even when the disconnect handling fails.
  struct Finish {
    TCustomWinSocket& socket;
    ~Finish() {
      socket.Release();
      socket.server_.ConnectionClosed();
    }
  } finish{*this};
  if (server_.OnClientDisconnect) server_.OnClientDisconnect(server_, *this);
}

void TCustomWinSocket::Release() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  watch_.Reset();
  // Bytes the peer sent and nobody read would make close() answer with a
  // reset, and the peer would lose what the socket had already taken from us
  // (a greeting, a flushed queue). Read them away first, within a bound.
  static char sink[64 * 1024];
  for (int round = 0; round < 128; ++round) {
    const ssize_t drained = recv(handle_, sink, sizeof sink, MSG_DONTWAIT);
    if (drained < static_cast<ssize_t>(sizeof sink)) break;
  }
  close(handle_);
  handle_ = -1;
  std::string().swap(output_);
  outputSent_ = 0;
  received_ = {};
  std::string().swap(unread_);
}
