#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace cluster_test {

// A redis-server of the test's own on a free loopback port, in a temporary
// folder, saving nothing; stopped and its folder removed at the end.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }

 private:
  std::string folder_;
  int port_ = 0;
  std::unique_ptr<support::ServerProcess> process_;
};

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// One blocking connection through hiredis, for tests only.
class RedisConnection {
 public:
  explicit RedisConnection(int port);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Throws std::runtime_error when the connection fails; an error reply
  // is a reply.
  Reply Command(const std::vector<std::string>& args);

 private:
  redisContext* context_ = nullptr;
};

}  // namespace cluster_test
