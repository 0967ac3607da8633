#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"

// A redis-server of the test's own, on a free loopback port, in a
// temporary directory, with nothing saved; extra arguments add settings
// ("--requirepass", "pw"). Stopped and cleaned up when it goes.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& userInfo = "", int db = 0) const;

  // Ends it at once, as a crash would: what it was doing is lost.
  void Kill();
  // Starts it again on the same port.
  void Restart();

 private:
  // False when it ended before listening (its port was taken meanwhile).
  bool Launch();

  std::vector<std::string> extra_;
  std::string directory_;
  int port_ = 0;
  std::unique_ptr<support::ServerProcess> process_;
};
