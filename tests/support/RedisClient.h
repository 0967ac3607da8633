#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace support {

struct RedisReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

// One blocking connection through hiredis, for a test to look at and
// change what Redis holds behind the back of the code under test.
class RedisClient {
 public:
  explicit RedisClient(int port);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Throws std::runtime_error when the connection fails; an error reply
  // is a reply.
  RedisReply Command(const std::vector<std::string>& args);

 private:
  redisContext* context_ = nullptr;
};

}  // namespace support
