#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loop/EventLoop.h"

// Opens a TCP connection without blocking the loop: the host's addresses
// are tried in turn, each with a non-blocking connect, until one takes.
class TRedisDialer {
 public:
  // A connected non-blocking descriptor, which the receiver now owns.
  using Connected = std::function<void(int fd)>;
  // No address took: what went wrong with the last one.
  using Failed = std::function<void(const std::string& what)>;

  TRedisDialer(EventLoop& loop, Connected connected, Failed failed);
  ~TRedisDialer();
  TRedisDialer(const TRedisDialer&) = delete;
  TRedisDialer& operator=(const TRedisDialer&) = delete;

  // Resolves host now, then connects; one of the two events follows, maybe
  // before the call returns. A dial under way is given up first.
  void Dial(const std::string& host, int port);
  // Gives up the dial under way; neither event follows.
  void Cancel();

 private:
  struct TAddress {
    sockaddr_storage storage;
    socklen_t size;
  };

  // Connects to the next address; an event once one takes or none is left.
  void TryNext();
  void Ready();
  void CloseSocket();

  EventLoop& loop_;
  Connected connected_;
  Failed failed_;
  std::vector<TAddress> addresses_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int lastError_ = 0;
  WatchHandle watch_;
};
