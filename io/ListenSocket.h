#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "io/PeerAddress.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"

// One listening TCP socket: on every local IPv4 address, or on one IPv4 or
// IPv6 address ("::" takes IPv4 clients too). It accepts in
// bounded bursts, hands each new descriptor on, and when the process is out
// of descriptors it stops accepting for a moment instead of spinning.
class TListenSocket {
 public:
  // Receives each accepted, non-blocking descriptor, which it then owns,
  // with the peer's address.
  using Accepted = std::function<void(int fd, const TPeerAddress& peer)>;

  // paused is told of every pause for want of descriptors.
  TListenSocket(EventLoop& loop, Accepted accepted, std::function<void()> paused = nullptr);
  ~TListenSocket();
  TListenSocket(const TListenSocket&) = delete;
  TListenSocket& operator=(const TListenSocket&) = delete;

  // Binds and listens; ESocketError when it cannot, and it stays closed.
  // An empty address is every IPv4 address.
  void Open(int port, const std::string& address = {});
  // Whether text is an address Open takes: an IPv4 or IPv6 literal.
  static bool IsAddress(const std::string& text);
  void Close();
  bool Active() const { return fd_ >= 0; }
  // The port it is bound to (the kernel's choice for port 0).
  int BoundPort() const { return boundPort_; }

  // Connections taken from the kernel's queue per readiness: a burst of
  // connects is cleared quickly, and the other descriptors of the same
  // batch are dispatched soon after.
  static constexpr int kAcceptBurst = 64;

 private:
  void Ready(std::uint32_t events);
  void PauseAccepting();

  Accepted accepted_;
  std::function<void()> paused_;
  int fd_ = -1;
  int boundPort_ = 0;
  WatchHandle watch_;
  LoopTimer resume_;
  EventLoop& loop_;
};
