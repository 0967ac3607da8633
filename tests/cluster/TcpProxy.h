#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace cluster_test {

// A TCP proxy of the test's own in front of a loopback port, on a thread
// of its own, so that the test can stop or cut what passes between a node
// and Redis while the loop runs on. Every change is in force when its
// call returns.
class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // Closes every connection through it, both ends, and drops what it held.
  void Cut();
  // While held, the server's bytes stay unread: what the client sends
  // arrives, and it hears nothing back.
  void HoldAnswers(bool hold);
  // While frozen nothing passes either way, and new connections wait
  // unaccepted.
  void Freeze(bool frozen);

 private:
  struct Settings {
    bool hold = false;
    bool frozen = false;
    std::uint64_t cuts = 0;
    bool stop = false;
  };

  void Change(const std::function<void(Settings&)>& change);
  void Run();

  int upstreamPort_;
  int port_ = 0;
  int listen_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable applied_;
  Settings settings_;
  // Numbers the changes, and the last one the thread has taken in.
  std::uint64_t changes_ = 0;
  std::uint64_t taken_ = 0;
  std::thread thread_;
};

}  // namespace cluster_test
