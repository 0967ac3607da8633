/*
 * Wraps a hiredis context, turning a failed connection or a command without a reply into an
 * exception.
 */
#include "tests/support/RedisClient.h"

#include <stdexcept>

namespace support {

RedisClient::RedisClient(int port) : context_(redisConnect("127.0.0.1", port)) {
  if (!context_ || context_->err) {
    // The text lives inside the context, so it is copied before redisFree; a null context means
    // the allocation failed.
    const std::string error = context_ ? context_->errstr : "no memory";
    redisFree(context_);
    throw std::runtime_error("redis connection: " + error);
  }
}

RedisClient::~RedisClient() { redisFree(context_); }

RedisReply RedisClient::Command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    // Explicit lengths let arguments carry spaces and NUL bytes unchanged.
    lengths.push_back(arg.size());
  }
  RedisReply reply(
      static_cast<redisReply*>(redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data())));
  if (!reply) throw std::runtime_error(std::string("redis command: ") + context_->errstr);
  return reply;
}

}  // namespace support
