/*
 * Builds both kinds of answer; Of leaves failure_ at None, which is what Answered() tests.
 */
#include "redis/RedisAnswer.h"

TRedisAnswer TRedisAnswer::Of(TRespReply reply) {
  TRedisAnswer answer;
  answer.reply_ = std::move(reply);
  return answer;
}

TRedisAnswer TRedisAnswer::Failed(TRedisFailure failure, std::string reason) {
  TRedisAnswer answer;
  answer.failure_ = failure;
  answer.reason_ = std::move(reason);
  return answer;
}
