// Scripts against a real redis-server: EVAL until the SHA1 is known,
// EVALSHA after, and EVAL again when Redis has forgotten the script, until
// it has it again. What Redis ran is read from its command statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "loop/EventLoop.h"
#include "redis/RedisConnection.h"
#include "redis/RedisScript.h"
#include "tests/redis/PrintReply.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RedisClient.h"
#include "tests/support/RedisServer.h"

namespace {

using support::PumpUntil;

constexpr const char* kEcho = "return {KEYS[1], ARGV[1], ARGV[2]}";

class RedisScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_.Start();
    ASSERT_TRUE(PumpUntil(loop_, [&] { return connection_.Ready(); }));
  }

  TRedisAnswer Run(TRedisScript& script) {
    std::optional<TRedisAnswer> answer;
    script.Run(connection_, {"key"}, {"a", "b"}, [&](const TRedisAnswer& got) { answer = got; });
    EXPECT_TRUE(PumpUntil(loop_, [&] { return answer.has_value(); }));
    return answer.value_or(TRedisAnswer::Failed(TRedisFailure::Lost, "no answer"));
  }

  // How often Redis ran a command, by its statistics' name ("eval").
  long Calls(const std::string& command) {
    const support::RedisReply info = client_.Command({"INFO", "commandstats"});
    const std::string text(info->str, info->len);
    const std::string label = "cmdstat_" + command + ":calls=";
    const std::size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + label.size());
  }

  static TRespReply Echo() {
    return TRespReply::Array({TRespReply::Bulk("key"), TRespReply::Bulk("a"), TRespReply::Bulk("b")});
  }

  support::RedisServer server_;
  support::RedisClient client_{server_.Port()};
  EventLoop loop_;
  TRedisConnection connection_{loop_, TRedisUrl::Parse(server_.Url())};
};

TEST_F(RedisScriptTest, RunsAsEvalUntilLoadedAndAsEvalShaAfter) {
  TRedisScript script(kEcho);
  EXPECT_EQ(Run(script).Reply(), Echo());
  EXPECT_EQ(Calls("eval"), 1);
  EXPECT_EQ(Calls("evalsha"), 0);

  script.Load(connection_);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !script.Sha().empty(); }));
  const support::RedisReply sha = client_.Command({"SCRIPT", "LOAD", kEcho});
  EXPECT_EQ(script.Sha(), std::string(sha->str, sha->len));
  EXPECT_EQ(Run(script).Reply(), Echo());
  EXPECT_EQ(Run(script).Reply(), Echo());
  EXPECT_EQ(Calls("eval"), 1);
  EXPECT_EQ(Calls("evalsha"), 2);
}

// A run Redis has forgotten the script for ran nothing, and says so; the
// next goes whole, and a load on the way brings the SHA1 back.
TEST_F(RedisScriptTest, AScriptRedisForgotIsAnsweredSoAndSentWholeNext) {
  TRedisScript script(kEcho);
  script.Load(connection_);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !script.Sha().empty(); }));
  const std::string sha = script.Sha();
  client_.Command({"SCRIPT", "FLUSH"});

  const TRedisAnswer forgotten = Run(script);
  EXPECT_TRUE(TRedisScript::NoScript(forgotten)) << forgotten.Reply().Describe();
  EXPECT_EQ(script.Sha(), "");
  EXPECT_EQ(Run(script).Reply(), Echo());
  EXPECT_EQ(Calls("eval"), 1);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return script.Sha() == sha; }));
  EXPECT_EQ(Run(script).Reply(), Echo());
  EXPECT_EQ(Calls("eval"), 1);
  EXPECT_EQ(Calls("evalsha"), 2);
}

TEST_F(RedisScriptTest, TheScriptsOwnErrorIsItsAnswer) {
  TRedisScript script("return redis.error_reply('NOSCRIPT of its own')");
  script.Load(connection_);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !script.Sha().empty(); }));
  // Redis has the script: its error is no reason to send it again.
  const TRedisAnswer answer = Run(script);
  EXPECT_FALSE(TRedisScript::NoScript(answer));
  EXPECT_EQ(answer.Reply().Text(), "NOSCRIPT of its own");
  EXPECT_FALSE(script.Sha().empty());
}

}  // namespace
