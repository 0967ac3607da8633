#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/Patience.h"

namespace support {

// The policy document that the server sends on every new connection: 90
// characters, LF, NUL.
inline constexpr std::string_view kGreeting{
    "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" />"
    "</cross-domain-policy>\n\0",
    92};

// A TCP client of the server under test, on 127.0.0.1. Its socket never
// blocks the test: the plain operations (Send, Available) do what can be done
// now, so that an in-process test interleaves them with steps of the
// server's loop (PumpUntil(loop, [&] { return client.Available() >= n; })).
// The Wait and Read operations wait on the socket itself, with a time
// limit, for a server that runs in another process.
class LoopbackClient {
 public:
  // How the connection ended, as far as the client has read.
  enum class End { Open, Orderly, Reset };

  struct Options {
    // SO_RCVBUF set before connecting (0 keeps the default): a small window
    // makes the server's socket fill up early.
    int receiveBuffer = 0;
    // The local address to connect from (empty: the kernel's choice, which
    // is 127.0.0.1): any of 127.0.0.0/8 makes a client of another host.
    std::string from = {};
  };

  // Connects, waiting for the handshake up to kConnectLimit; throws
  // std::runtime_error when the connection is refused or times out.
  explicit LoopbackClient(int port);
  LoopbackClient(int port, Options options);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&&) = delete;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Writes what the socket takes now and keeps the rest, in order, for the
  // next Send or FlushOutput.
  void Send(std::string_view bytes);
  // Writes kept bytes; true once none are left.
  bool FlushOutput();
  std::size_t UnsentBytes() const { return outbox_.size(); }

  // Reads everything that has arrived, then tells how many received bytes
  // have not been taken yet. Also notices the end of the connection.
  std::size_t Available();
  const std::string& Received() const { return inbox_; }
  // Removes and returns the first count received bytes (fewer if fewer wait).
  std::string Take(std::size_t count);
  End Ending() const { return end_; }

  // Waits on the socket until done() holds, reading as bytes arrive; false
  // after limit.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The next count bytes, or what arrived of them before limit or the end.
  std::string ReadExactly(std::size_t count, std::chrono::milliseconds limit);
  std::string ReadGreeting(std::chrono::milliseconds limit = kPatience) {
    return ReadExactly(kGreeting.size(), limit);
  }
  // Everything that arrives within the window.
  std::string ReadFor(std::chrono::milliseconds window);
  // Reads until the connection ends; End::Open if it has not after limit.
  End WaitForEnd(std::chrono::milliseconds limit);

  // Ends the connection with a reset: SO_LINGER {1, 0}, then close.
  void Reset();
  // Orderly close of both directions, after reading what has arrived.
  void Close();

  static constexpr std::chrono::milliseconds kConnectLimit{5000};

 private:
  void Drop();

  int fd_ = -1;
  std::string inbox_;
  std::string outbox_;
  End end_ = End::Open;
};

}  // namespace support
