#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/SendPiece.h"
#include "io/Transport.h"

// A transport over two strings, for driving what sits on top of one without
// sockets: the peer's bytes wait in input, what is written lands in output,
// and room bounds how much a write may take, as a full socket would.
class TMemoryTransport final : public TTransport {
 public:
  struct Wire {
    std::string input;
    std::string output;
    std::size_t room = static_cast<std::size_t>(-1);
    bool ended = false;
    bool failed = false;
    bool closed = false;
  };

  explicit TMemoryTransport(Wire& wire) : wire_(wire) {}

  int Handle() const override { return -1; }
  TIoResult Read(std::span<char> into) override {
    if (wire_.failed) return {TIoResult::Status::Failed, 0, ECONNRESET};
    if (wire_.input.empty()) return {wire_.ended ? TIoResult::Status::Ended : TIoResult::Status::WouldBlock, 0, 0};
    const std::size_t count = std::min(into.size(), wire_.input.size());
    std::memcpy(into.data(), wire_.input.data(), count);
    wire_.input.erase(0, count);
    return {TIoResult::Status::Done, count, 0};
  }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override {
    if (wire_.failed) return {TIoResult::Status::Failed, 0, EPIPE};
    if (wire_.room == 0) return {TIoResult::Status::WouldBlock, 0, 0};
    std::size_t taken = 0;
    for (const TSendPiece& piece : pieces) {
      const std::string_view bytes = piece.bytes.substr(std::min(skip, piece.bytes.size()));
      skip -= std::min(skip, piece.bytes.size());
      const std::size_t count = std::min(bytes.size(), wire_.room);
      wire_.output.append(bytes.substr(0, count));
      wire_.room -= count;
      taken += count;
      if (count < bytes.size()) break;
    }
    return {TIoResult::Status::Done, taken, 0};
  }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override {
    return (wantRead ? EPOLLIN : 0u) | (wantWrite ? EPOLLOUT : 0u);
  }
  void Close() override { wire_.closed = true; }

 private:
  Wire& wire_;
};
