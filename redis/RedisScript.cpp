#include "redis/RedisScript.h"

#include <memory>
#include <string_view>
#include <utility>

namespace {

// Redis's own words, not merely its code: a script's error may start with
// NOSCRIPT too, and running that script again would run it twice.
constexpr std::string_view kNoScript = "NOSCRIPT No matching script";

}  // namespace

void TRedisScript::Load(TRedisConnection& redis) {
  redis.Command({"SCRIPT", "LOAD", body_}, [this](const TRedisAnswer& answer) {
    // A refusal leaves runs on EVAL, which works all the same.
    if (answer.Answered() && answer.Reply().Type() == TRespReply::TType::Bulk) sha_ = answer.Reply().Text();
  });
}

void TRedisScript::Run(TRedisConnection& redis, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args, TRedisConnection::Done done) {
  // EVAL or EVALSHA, then the script or its SHA1, then what both take.
  std::vector<std::string> command{"EVAL", body_, std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  if (sha_.empty()) {
    redis.Command(command, std::move(done));
    return;
  }
  auto eval = std::make_shared<std::vector<std::string>>(command);
  command[0] = "EVALSHA";
  command[1] = sha_;
  redis.Command(command, [&redis, eval, done = std::move(done)](const TRedisAnswer& answer) {
    if (answer.Answered() && answer.Reply().IsError() && answer.Reply().Text().starts_with(kNoScript)) {
      redis.Command(*eval, done);
      return;
    }
    done(answer);
  });
}
