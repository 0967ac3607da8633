#pragma once

#include <string>

#include "redis/RespReply.h"

// Why a command got no reply from Redis.
enum class TRedisFailure {
  None,        // it got one (an error reply included)
  NotReady,    // refused at once: the connection is not ready
  OutputFull,  // refused at once: too much waits to be sent already
  Lost,        // sent or queued, but the connection ended first (a reset,
               // an overdue reply, a protocol error, Stop)
};

// What a command's callback receives: Redis's reply, which may be an
// error reply, or a failure of the connection's own, told apart by
// Answered().
class TRedisAnswer {
 public:
  static TRedisAnswer Of(TRespReply reply);
  static TRedisAnswer Failed(TRedisFailure failure, std::string reason);

  bool Answered() const { return failure_ == TRedisFailure::None; }
  TRedisFailure Failure() const { return failure_; }
  // Redis's reply; nil when there is none.
  const TRespReply& Reply() const { return reply_; }
  // For a failure: which server, and what happened.
  const std::string& Reason() const { return reason_; }

 private:
  TRespReply reply_;
  TRedisFailure failure_ = TRedisFailure::None;
  std::string reason_;
};
