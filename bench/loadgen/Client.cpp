#include "Client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include "Tls.h"
#include "Worker.h"

namespace {

// Reads per readiness, so that one busy connection cannot starve the rest.
constexpr int kReadRounds = 8;
// The same share over TLS, whose reads return one record of at most 16 KiB.
constexpr std::size_t kTlsReadBudget = kReadRounds * Worker::kReadBufferSize;

// A wrong certificate would otherwise show only as connections lost, so
// the first failed handshake of a run says why.
std::atomic<bool> handshakeFailureTold{false};

}  // namespace

Client::Client(Worker& worker, Target target, bool resp3) : Client(worker, MakeCodec(target, resp3)) {}

Client::Client(Worker& worker, std::unique_ptr<Codec> codec) : worker_(worker), codec_(std::move(codec)) {}

Client::~Client() { Close(); }

void Client::Connect() {
  Disconnect();
  in_.clear();
  out_.clear();
  outSent_ = 0;
  codec_->Reset();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    Lose();
    return;
  }
  // Our writes are whole requests; Nagle's algorithm would only hold them back.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in& target = worker_.Target();
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 && errno != EINPROGRESS) {
    Lose();
    return;
  }
  connecting_ = true;
  watched_ = EPOLLOUT;
  worker_.Watch(fd_, EPOLLOUT, *this);
}

void Client::Disconnect() {
  // One close_notify, not waited for: a client that leaves needs no answer,
  // and if the socket cannot take it now the close says the same.
  if (ssl_ != nullptr && Open()) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  Close();
}

void Client::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  connecting_ = false;
  handshaking_ = false;
  handshakeWantsWrite_ = false;
  readWantsWrite_ = false;
  sendWantsRead_ = false;
  wantWrite_ = false;
  watched_ = 0;
}

void Client::Settle() {
  if (settled_) return;
  settled_ = true;
  worker_.Settled();
}

void Client::Lose() {
  Close();
  OnLost();
}

void Client::HandleIo(std::uint32_t events) {
  if (fd_ < 0) return;  // closed earlier in this batch
  if (connecting_) {
    FinishConnect();
    return;
  }
  if (handshaking_) {
    Handshake();
    return;
  }
  if ((events & EPOLLIN) || (readWantsWrite_ && (events & EPOLLOUT))) ReadAvailable();
  if (fd_ >= 0 && ((events & EPOLLOUT) || (sendWantsRead_ && (events & EPOLLIN)))) Flush();
  if (fd_ >= 0 && (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) Lose();
}

void Client::ResumeRead() {
  if (ssl_ != nullptr && Open()) ReadTls();
}

void Client::FinishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    Lose();
    return;
  }
  connecting_ = false;
  if (worker_.Tls() == nullptr) {
    Established();
    return;
  }
  ssl_ = worker_.Tls()->NewSession(fd_);
  if (ssl_ == nullptr) {
    Lose();
    return;
  }
  handshaking_ = true;
  Handshake();
}

void Client::Handshake() {
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshaking_ = false;
    handshakeWantsWrite_ = false;
    Established();
    return;
  }
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    handshakeWantsWrite_ = error == SSL_ERROR_WANT_WRITE;
    UpdateWatch();
    return;
  }
  const std::string reason = TakeTlsError(ssl_);
  if (!handshakeFailureTold.exchange(true)) std::fprintf(stderr, "loadgen: TLS handshake failed: %s\n", reason.c_str());
  Lose();
}

void Client::Established() {
  UpdateWatch();
  codec_->Hello(out_);
  Flush();
  // The handshake's last read may have taken the server's first records
  // along, and the socket will not report those.
  if (ssl_ != nullptr && Open() && SSL_has_pending(ssl_)) ReadTls();
}

void Client::ReadAvailable() {
  if (ssl_ != nullptr)
    ReadTls();
  else
    ReadPlain();
}

void Client::ReadPlain() {
  char* buffer = worker_.ReadBuffer();
  for (int round = 0; round < kReadRounds && fd_ >= 0; ++round) {
    const ssize_t got = recv(fd_, buffer, Worker::kReadBufferSize, 0);
    if (got > 0) {
      worker_.reads.fetch_add(1, std::memory_order_relaxed);
      Decode(std::string_view(buffer, static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) < Worker::kReadBufferSize) return;
    } else if (got == 0) {
      Lose();
      return;
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Lose();
      return;
    }
  }
}

// Over TLS a read counts one record: how finely the server cut what it sent.
void Client::ReadTls() {
  char* buffer = worker_.ReadBuffer();
  for (std::size_t taken = 0; taken < kTlsReadBudget;) {
    const int got = SSL_read(ssl_, buffer, static_cast<int>(Worker::kReadBufferSize));
    if (got <= 0) {
      const int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        readWantsWrite_ = error == SSL_ERROR_WANT_WRITE;
        UpdateWatch();
        return;
      }
      // A close_notify, a bare close and a failure alike end the connection.
      ERR_clear_error();
      Lose();
      return;
    }
    worker_.reads.fetch_add(1, std::memory_order_relaxed);
    Decode(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!Open()) return;  // left, or lost, on one of the events
    taken += static_cast<std::size_t>(got);
  }
  if (readWantsWrite_) {
    readWantsWrite_ = false;
    UpdateWatch();
  }
  // The budget is spent with records still inside OpenSSL: no readiness
  // will report them, so the worker comes back for them.
  if (SSL_has_pending(ssl_)) worker_.ReadLater(*this);
}

// Bytes are decoded where they were read; only an unfinished event's bytes
// are kept with the client. Thousands of clients thus share one read buffer
// per thread instead of holding one each.
void Client::Decode(std::string_view bytes) {
  std::string_view rest = bytes;
  if (!in_.empty()) {
    in_.append(bytes);
    rest = in_;
  }
  Event event;
  while (fd_ >= 0 && codec_->Next(rest, event)) {
    if (event.kind == Event::Kind::Error) {
      Lose();
      break;
    }
    OnEvent(event);
  }
  if (fd_ < 0) {
    in_.clear();
    return;
  }
  if (rest.empty())
    in_.clear();
  else if (in_.empty())
    in_.assign(rest);
  else
    in_.erase(0, in_.size() - rest.size());
  OnReadDone();
}

void Client::Flush() {
  if (!Open()) return;
  while (outSent_ < out_.size()) {
    const long sent = ssl_ != nullptr ? SendTls() : SendPlain();
    if (sent < 0) return;  // lost
    if (sent == 0) {
      UpdateWatch();
      return;
    }
    outSent_ += static_cast<std::size_t>(sent);
  }
  out_.clear();
  outSent_ = 0;
  if (wantWrite_ || sendWantsRead_) {
    wantWrite_ = false;
    sendWantsRead_ = false;
    UpdateWatch();
    OnWritable();
  }
}

long Client::SendPlain() {
  for (;;) {
    const ssize_t sent = send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wantWrite_ = true;
      return 0;
    }
    Lose();
    return -1;
  }
}

// A send that stopped is taken up again with the same bytes in front, which
// more may follow by then: OpenSSL allows that with partial writes and a
// buffer that moves.
long Client::SendTls() {
  const std::size_t unsent = std::min<std::size_t>(out_.size() - outSent_, INT_MAX);
  const int sent = SSL_write(ssl_, out_.data() + outSent_, static_cast<int>(unsent));
  if (sent > 0) return sent;
  const int error = SSL_get_error(ssl_, sent);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    (error == SSL_ERROR_WANT_WRITE ? wantWrite_ : sendWantsRead_) = true;
    return 0;
  }
  ERR_clear_error();
  Lose();
  return -1;
}

void Client::UpdateWatch() {
  std::uint32_t events = EPOLLIN | EPOLLRDHUP | (wantWrite_ || readWantsWrite_ ? EPOLLOUT : 0u);
  if (handshaking_) events = handshakeWantsWrite_ ? EPOLLOUT : EPOLLIN;
  if (events == watched_) return;
  watched_ = events;
  worker_.Rewatch(fd_, events, *this);
}
