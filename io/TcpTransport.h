/*
 * Declares a transport that passes bytes straight to and from the socket, with no handshake,
 * farewell or buffer of its own, so the base class defaults stand for those.
 */
#pragma once

#include "io/Transport.h"

// A plain TCP connection on a non-blocking descriptor, which it owns.
class TTcpTransport final : public TTransport {
 public:
  explicit TTcpTransport(int fd) : fd_(fd) {}
  ~TTcpTransport() override;
  TTcpTransport(const TTcpTransport&) = delete;
  TTcpTransport& operator=(const TTcpTransport&) = delete;

  int Handle() const override { return fd_; }
  TIoResult Read(std::span<char> into) override;
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override;
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override;
  void Close() override;

 private:
  // Negative once closed, which makes a second Close, such as the destructor's, do nothing.
  int fd_;
};
