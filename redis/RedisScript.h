#pragma once

#include <string>
#include <vector>

#include "redis/RedisAnswer.h"
#include "redis/RedisConnection.h"

// A Lua script that Redis runs by its SHA1 once it has it cached. SCRIPT
// LOAD teaches this object the SHA1, after which a run sends EVALSHA and
// the SHA1 alone; until then, runs send EVAL with the script itself.
//
// A run that Redis answers NOSCRIPT (it restarted, or its cache was
// flushed) ran nothing, and that is its answer: the caller decides whether
// and when to run it again, since what was sent after it has run first.
// Runs fall back to EVAL from then on, and a load goes out at once, whose
// answer brings EVALSHA back.
//
// It must outlive the commands it sent: either it lives longer than the
// connections, or they are gone first (and run no callback then).
class TRedisScript {
 public:
  explicit TRedisScript(std::string body) : body_(std::move(body)) {}

  // Whether Redis ran nothing for want of the script.
  static bool NoScript(const TRedisAnswer& answer);

  // SCRIPT LOAD on this connection; its answer gives the SHA1.
  void Load(TRedisConnection& redis);
  // The script with these keys and arguments; done has Redis's answer, or
  // the connection's failure.
  void Run(TRedisConnection& redis, const std::vector<std::string>& keys, const std::vector<std::string>& args,
           TRedisConnection::Done done);

  // In hex, as Redis gave it; empty before a load has been answered, and
  // after a NOSCRIPT.
  const std::string& Sha() const { return sha_; }

 private:
  std::string body_;
  std::string sha_;
};
