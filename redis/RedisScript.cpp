#include "redis/RedisScript.h"

#include <string_view>
#include <utility>

namespace {

// Redis's own words, not merely its code: a script's own error may start
// with NOSCRIPT too, and that script did run.
constexpr std::string_view kNoScript = "NOSCRIPT No matching script";

}  // namespace

bool TRedisScript::NoScript(const TRedisAnswer& answer) {
  return answer.Answered() && answer.Reply().IsError() && answer.Reply().Text().starts_with(kNoScript);
}

void TRedisScript::Load(TRedisConnection& redis) {
  redis.Command({"SCRIPT", "LOAD", body_}, [this](const TRedisAnswer& answer) {
    // A refusal leaves runs on EVAL, which works all the same.
    if (answer.Answered() && answer.Reply().Type() == TRespReply::TType::Bulk) sha_ = answer.Reply().Text();
  });
}

void TRedisScript::Run(TRedisConnection& redis, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args, TRedisConnection::Done done) {
  const bool cached = !sha_.empty();
  std::vector<std::string> command{cached ? "EVALSHA" : "EVAL", cached ? sha_ : body_, std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  if (!cached) {
    redis.Command(command, std::move(done));
    return;
  }
  redis.Command(command, [this, &redis, sha = sha_, done = std::move(done)](const TRedisAnswer& answer) {
    // The first NOSCRIPT of a flush reloads; the ones behind it find that
    // under way.
    if (NoScript(answer) && sha_ == sha) {
      sha_.clear();
      Load(redis);
    }
    done(answer);
  });
}
