#pragma once

#include <string>
#include <vector>

#include "redis/RedisConnection.h"

// A Lua script that Redis runs by its SHA1 once it has it cached. SCRIPT
// LOAD teaches this object the SHA1, after which a run sends EVALSHA and
// the SHA1 alone; one that Redis answers with NOSCRIPT (it restarted, or
// its cache was flushed) is sent again as EVAL with the script itself,
// which caches it again. Until a load has been answered, runs send EVAL.
//
// A run after a NOSCRIPT is answered behind whatever was sent after it.
//
// It must outlive the commands it sent: either it lives longer than the
// connections, or they are gone first (and run no callback then).
class TRedisScript {
 public:
  explicit TRedisScript(std::string body) : body_(std::move(body)) {}

  // SCRIPT LOAD on this connection; its answer gives the SHA1.
  void Load(TRedisConnection& redis);
  // The script with these keys and arguments; done has Redis's answer, or
  // the connection's failure.
  void Run(TRedisConnection& redis, const std::vector<std::string>& keys, const std::vector<std::string>& args,
           TRedisConnection::Done done);

  // In hex, as Redis gave it; empty before a load has been answered.
  const std::string& Sha() const { return sha_; }

 private:
  std::string body_;
  std::string sha_;
};
