#include "Client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Worker.h"

namespace {

// Reads per readiness, so that one busy connection cannot starve the rest.
constexpr int kReadRounds = 8;

}  // namespace

Client::Client(Worker& worker, Target target, bool resp3) : Client(worker, MakeCodec(target, resp3)) {}

Client::Client(Worker& worker, std::unique_ptr<Codec> codec) : worker_(worker), codec_(std::move(codec)) {}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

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
  worker_.Watch(fd_, EPOLLOUT, *this);
}

void Client::Disconnect() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  connecting_ = false;
  wantWrite_ = false;
}

void Client::Settle() {
  if (settled_) return;
  settled_ = true;
  worker_.Settled();
}

void Client::Lose() {
  Disconnect();
  OnLost();
}

void Client::HandleIo(std::uint32_t events) {
  if (fd_ < 0) return;  // closed earlier in this batch
  if (connecting_) {
    FinishConnect();
    return;
  }
  if (events & EPOLLIN) ReadAvailable();
  if (fd_ >= 0 && (events & EPOLLOUT)) Flush();
  if (fd_ >= 0 && (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) Lose();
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
  UpdateWatch();
  codec_->Hello(out_);
  Flush();
}

void Client::ReadAvailable() {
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
  if (fd_ < 0 || connecting_) return;
  while (outSent_ < out_.size()) {
    const ssize_t sent = send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Lose();
        return;
      }
      if (!wantWrite_) {
        wantWrite_ = true;
        UpdateWatch();
      }
      return;
    }
    outSent_ += static_cast<std::size_t>(sent);
  }
  out_.clear();
  outSent_ = 0;
  if (wantWrite_) {
    wantWrite_ = false;
    UpdateWatch();
    OnWritable();
  }
}

void Client::UpdateWatch() {
  worker_.Rewatch(fd_, EPOLLIN | EPOLLRDHUP | (wantWrite_ ? EPOLLOUT : 0u), *this);
}
