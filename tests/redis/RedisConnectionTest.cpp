/*
 * Takes a Redis connection through login, pipelining, timeouts, loss, retry and stop on a real
 * event loop. Most tests talk to a redis-server process; where the server must stay silent or send
 * chosen bytes, a scripted peer takes its place. The fixture owns the loop and gathers readiness,
 * loss reasons and log lines through callbacks. Tests issue commands and then pump the loop until
 * a condition holds, so between pumps the connection's state stands still and can be checked. Each
 * test holds its connections as locals, which go before the fixture they report to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "io/TcpTransport.h"
#include "loop/EventLoop.h"
#include "redis/RedisConnection.h"
#include "redis/RespCommand.h"
#include "tests/redis/PrintReply.h"
#include "tests/redis/ScriptedServer.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RedisServer.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::PumpFor;
using support::PumpUntil;
using support::RedisServer;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using State = TRedisConnection::TState;

std::uint32_t Highest(std::uint32_t upTo) { return upTo; }

// Short backoffs, always their ceiling, so that retries come soon and their
// delays are known.
TRedisOptions Quick() {
  // With Highest the delays run 20, 40, 80, 160, 200, 200. The two timeouts are far longer than
  // any of these, so a test that wants one to strike sets its own.
  TRedisOptions options;
  options.connectTimeoutMs = 5000;
  options.replyTimeoutMs = 5000;
  options.firstBackoffMs = 20;
  options.maxBackoffMs = 200;
  options.random = Highest;
  return options;
}

// A transport whose handshake waits for the byte 'H' from the server: it
// stands for TLS, whose client speaks first only once the handshake is done.
class KnockTransport final : public TTransport {
 public:
  explicit KnockTransport(int fd) : tcp_(fd) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override { return tcp_.Read(into); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override { return tcp_.Interest(wantRead, wantWrite); }
  void Close() override { tcp_.Close(); }
  // Takes one byte a call, so whatever follows the 'H' stays in the socket for Read. Another byte
  // is dropped and the wait goes on; a status other than Done or WouldBlock ends the handshake as
  // Finished.
  THandshake Handshake() override {
    char knock = 0;
    const TIoResult result = tcp_.Read({&knock, 1});
    if (result.status == TIoResult::Status::Done) return knock == 'H' ? THandshake::Ready : THandshake::Waiting;
    return result.status == TIoResult::Status::WouldBlock ? THandshake::Waiting : THandshake::Finished;
  }

 private:
  TTcpTransport tcp_;
};

class RedisConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into this fixture's log_, so TearDown has to take it away before the fixture
    // goes; a line logged later would reach a destroyed vector.
    Log::SetSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { Log::SetSink(nullptr); }

  // The callbacks are set before Start, so that no early outcome is missed. A test may replace
  // them afterwards, but then has to fill lost_ itself if it reads it.
  std::unique_ptr<TRedisConnection> Connect(const std::string& url, TRedisOptions options = Quick()) {
    auto connection = std::make_unique<TRedisConnection>(loop_, TRedisUrl::Parse(url), std::move(options));
    connection->OnReady = [this] { ++ready_; };
    connection->OnLost = [this](const std::string& reason) { lost_.push_back(reason); };
    connection->Start();
    return connection;
  }

  testing::AssertionResult BecomesReady(TRedisConnection& connection) {
    return PumpUntil(loop_, [&] { return connection.Ready(); });
  }

  // Sends one command and pumps the loop until its answer is in. If the wait runs out, the check
  // fails and a Lost answer is returned, so that the caller can still look at a value.
  TRedisAnswer Call(TRedisConnection& connection, const std::vector<std::string>& args) {
    std::optional<TRedisAnswer> answer;
    connection.Command(args, [&](const TRedisAnswer& got) { answer = got; });
    EXPECT_TRUE(PumpUntil(loop_, [&] { return answer.has_value(); })) << args[0];
    return answer.value_or(TRedisAnswer::Failed(TRedisFailure::Lost, "no answer"));
  }

  // The answer a command gets at once, inside Command; nullopt if none.
  std::optional<TRedisAnswer> AnswerAtOnce(TRedisConnection& connection, const std::vector<std::string>& args) {
    std::optional<TRedisAnswer> answer;
    connection.Command(args, [&](const TRedisAnswer& got) { answer = got; });
    return answer;
  }

  // The delays the log announced after each loss, in order.
  std::vector<int> AnnouncedDelays() const {
    // The number is read from just behind the announcement; atoi stops at the first character that
    // is not a digit, so the rest of the line does not matter. Lines without the announcement are
    // skipped.
    constexpr std::string_view kAnnounce = "trying again in ";
    std::vector<int> delays;
    for (const std::string& line : log_) {
      const std::size_t at = line.find(kAnnounce);
      if (at != std::string::npos) delays.push_back(std::atoi(line.c_str() + at + kAnnounce.size()));
    }
    return delays;
  }

  static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

  // Declared first, so that it checks after everything else has gone.
  support::DescriptorLeakCheck leaks_;
  EventLoop loop_;
  int ready_ = 0;
  std::vector<std::string> lost_;
  std::vector<std::string> log_;
};

TEST_F(RedisConnectionTest, PipelinedCommandsAreAnsweredInOrder) {
  RedisServer server;
  auto connection = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*connection));
  EXPECT_EQ(ready_, 1);

  // All of them in one turn: they leave together, and the replies come in
  // as many reads as the kernel makes of them.
  std::vector<std::vector<std::string>> sent;
  std::vector<TRespReply> replies;
  // RPUSH answers with the list's new length, so command i must get i + 1. A reply handed to the
  // wrong callback therefore shows as a wrong number.
  for (int i = 0; i < 300; ++i) sent.push_back({"RPUSH", "list", std::to_string(i)});
  // The s suffix keeps the NUL, making a value of five bytes. It comes back whole only if both
  // directions go by length and not by line end or terminator.
  sent.push_back({"SET", "binary", "a\r\n\0b"s});
  sent.push_back({"GET", "binary"});
  for (const auto& args : sent)
    connection->Command(args, [&](const TRedisAnswer& answer) { replies.push_back(answer.Reply()); });
  EXPECT_EQ(connection->Pending(), sent.size());
  ASSERT_TRUE(PumpUntil(loop_, [&] { return replies.size() == sent.size(); }));

  for (int i = 0; i < 300; ++i) ASSERT_EQ(replies[i], TRespReply::Integer(i + 1)) << "reply " << i;
  EXPECT_EQ(replies[300], TRespReply::Status("OK"));
  EXPECT_EQ(replies[301], TRespReply::Bulk("a\r\n\0b"s));
  const TRedisAnswer range = Call(*connection, {"LRANGE", "list", "0", "-1"});
  ASSERT_EQ(range.Reply().Elements().size(), 300u);
  EXPECT_EQ(range.Reply().Elements()[299], TRespReply::Bulk("299"));

  // The URL has neither password nor database, so no AUTH or SELECT adds to the count: what was
  // sent is the 302 pipelined commands and the LRANGE, 303 in all.
  std::size_t bytes = RespCommand({"LRANGE", "list", "0", "-1"}).size();
  for (const auto& args : sent) bytes += RespCommand(args).size();
  const TRedisCounters& counters = connection->Counters();
  EXPECT_EQ(counters.commands, sent.size() + 1);
  EXPECT_EQ(counters.bytesSent, bytes);
  // The shortest integer reply, such as ":1\r\n", takes four bytes, so 300 of them alone come to
  // at least 1200.
  EXPECT_GT(counters.bytesReceived, 300u * 4);
  EXPECT_EQ(counters.connects, 1u);
  EXPECT_EQ(counters.failures, 0u);
  EXPECT_EQ(connection->Pending(), 0u);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(RedisConnectionTest, LogsInWithAUserOrWithAPasswordAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::string userInfo;
    const char* whoAmI;
  };
  // A password without a user name logs in as Redis's user "default", which is what WHOAMI then
  // answers. The first case makes a user of its own and names it in the URL.
  const std::vector<Case> cases{
      {"AclUser", {"--user", "relay", "on", ">s3cret", "~*", "&*", "+@all"}, "relay:s3cret", "relay"},
      {"Requirepass", {"--requirepass", "hunter2"}, ":hunter2", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server(c.settings);
    auto connection = Connect(server.Url(c.userInfo));
    ASSERT_TRUE(BecomesReady(*connection));
    EXPECT_EQ(Call(*connection, {"ACL", "WHOAMI"}).Reply(), TRespReply::Bulk(c.whoAmI));
  }
  // Without the password the server answers, with an error reply: an answer,
  // not a failure of the connection.
  RedisServer server({"--requirepass", "hunter2"});
  auto anonymous = Connect(server.Url());
  // Without credentials in the URL there is no AUTH to be refused, so the connection gets ready
  // and the refusal only comes with the first command.
  ASSERT_TRUE(BecomesReady(*anonymous));
  const TRedisAnswer refused = Call(*anonymous, {"GET", "k"});
  EXPECT_TRUE(refused.Answered());
  EXPECT_TRUE(refused.Reply().IsError());
  EXPECT_THAT(refused.Reply().Text(), StartsWith("NOAUTH"));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(RedisConnectionTest, AWrongPasswordIsLostWithItsReasonAndTriedAgain) {
  RedisServer server({"--requirepass", "hunter2"});
  auto connection = Connect(server.Url(":wrong-secret"));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return lost_.size() >= 2; }));
  EXPECT_EQ(ready_, 0);
  EXPECT_FALSE(connection->Ready());
  for (const std::string& reason : lost_)
    EXPECT_THAT(reason, StartsWith(Address(server.Port()) + ": AUTH refused: WRONGPASS"));
  // The second delay is 20 * 2 = 40: reaching the server does not start the backoff over as long
  // as the login fails.
  EXPECT_EQ(AnnouncedDelays().at(0), 20);
  EXPECT_EQ(AnnouncedDelays().at(1), 40);
  EXPECT_GE(connection->Counters().failures, 2u);
  EXPECT_GE(connection->Counters().reconnects, 1u);
  // The server was reached and answered the AUTH, yet connects stays 0, as no attempt got as far
  // as being ready.
  EXPECT_EQ(connection->Counters().connects, 0u);
  // The password is part of the URL the connection was given, so each log line is searched for it.
  for (const std::string& line : log_) EXPECT_THAT(line, Not(HasSubstr("wrong-secret")));
}

TEST_F(RedisConnectionTest, SelectPutsKeysInTheDatabaseOfTheUrl) {
  RedisServer server;
  auto three = Connect(server.Url("", 3));
  auto zero = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*three));
  ASSERT_TRUE(BecomesReady(*zero));
  EXPECT_EQ(Call(*three, {"SET", "k", "in three"}).Reply(), TRespReply::Status("OK"));
  EXPECT_EQ(Call(*zero, {"GET", "k"}).Reply(), TRespReply::Nil());
  EXPECT_EQ(Call(*three, {"GET", "k"}).Reply(), TRespReply::Bulk("in three"));
  // Redis lists only databases that hold keys, so a missing db0 line means the SET left nothing
  // there.
  const std::string keyspace = Call(*zero, {"INFO", "keyspace"}).Reply().Text();
  EXPECT_THAT(keyspace, HasSubstr("db3:keys=1"));
  EXPECT_THAT(keyspace, Not(HasSubstr("db0:")));
}

TEST_F(RedisConnectionTest, AServerKilledMidPipelineFailsWhatWaitsAndIsReachedAgain) {
  RedisServer server;
  auto connection = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*connection));

  // BLPOP holds the replies behind it until the server is gone.
  std::vector<std::string> events;
  std::vector<TRedisAnswer> answers;
  auto record = [&](const TRedisAnswer& answer) {
    answers.push_back(answer);
    events.push_back("answer");
  };
  connection->OnLost = [&](const std::string& reason) {
    lost_.push_back(reason);
    events.push_back("lost");
  };
  // The BLPOP gets a minute of its own, far beyond the test's length, so the loss comes from the
  // kill and not from a reply timeout.
  connection->Command({"BLPOP", "never", "0"}, record, 60000);
  for (int i = 0; i < 10; ++i) connection->Command({"PING"}, record);
  // The commands must have left before the kill, so that the test covers those already sent and
  // waiting for a reply, not those still in the output buffer.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return connection->UnsentBytes() == 0 && connection->Counters().bytesSent > 0; }));
  server.Kill();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return !lost_.empty(); }));
  // The BLPOP and ten PINGs make 11. Each must be answered exactly once, with the same reason
  // OnLost gets.
  ASSERT_EQ(answers.size(), 11u);
  for (const TRedisAnswer& answer : answers) {
    EXPECT_FALSE(answer.Answered());
    EXPECT_EQ(answer.Failure(), TRedisFailure::Lost);
    EXPECT_EQ(answer.Reason(), lost_[0]);
  }
  EXPECT_EQ(events.back(), "lost") << "pending callbacks first, then OnLost";
  EXPECT_THAT(lost_[0], StartsWith(Address(server.Port()) + ": "));
  EXPECT_FALSE(connection->Ready());
  // The loop is not pumped between the loss and this call, so the retry cannot have begun and the
  // command must be refused inside Command itself.
  const std::optional<TRedisAnswer> refused = AnswerAtOnce(*connection, {"PING"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Failure(), TRedisFailure::NotReady);

  server.Restart();
  // The first readiness came before the kill, so a count of 2 means the connection came back by
  // itself, without another Start.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ready_ == 2; }));
  EXPECT_EQ(Call(*connection, {"PING"}).Reply(), TRespReply::Status("PONG"));
  EXPECT_EQ(connection->Counters().connects, 2u);
  EXPECT_GE(connection->Counters().failures, 1u);
  EXPECT_GE(connection->Counters().reconnects, 1u);
}

TEST_F(RedisConnectionTest, TheBackoffGrowsWhileFailingAndStartsOverOnceReady) {
  RedisServer server;
  // Killing the server before connecting leaves a port on which nobody listens, so attempts are
  // refused at once instead of timing out.
  server.Kill();
  TRedisOptions options = Quick();
  options.firstBackoffMs = 30;
  options.maxBackoffMs = 10000;
  auto connection = Connect(server.Url(), options);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return lost_.size() >= 3; }));
  EXPECT_EQ(lost_[0], Address(server.Port()) + ": connect: Connection refused");

  server.Restart();
  ASSERT_TRUE(BecomesReady(*connection));
  // Counted once the connection is ready, so delays[failures] is the first delay announced after
  // the good connection, however many attempts failed before it.
  const std::size_t failures = AnnouncedDelays().size();
  server.Kill();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return AnnouncedDelays().size() > failures; }));

  const std::vector<int> delays = AnnouncedDelays();
  ASSERT_GE(failures, 3u);
  // The delays run 30, 60, 120 and on; the high cap keeps the doubling in view. Had readiness not
  // reset the backoff, the next one would go on from there instead of being 30.
  for (std::size_t i = 0; i < failures; ++i) EXPECT_EQ(delays[i], std::min(30 << i, 10000)) << "delay " << i;
  EXPECT_EQ(delays[failures], 30) << "after a connection that was ready";
}

TEST_F(RedisConnectionTest, AServerThatNeverAnswersTripsTheConnectTimeout) {
  struct Case {
    const char* name;
    const char* path;
    TRedisOptions::TransportFactory transport;
    const char* phase;
  };
  // Each case stops at a different step: "/1" makes the client send a SELECT nobody answers, while
  // the knock transport waits for an 'H' that never comes. The reason has to name that step.
  const std::vector<Case> cases{
      {"Select", "/1", nullptr, "AUTH and SELECT"},
      {"Handshake", "", [](int fd, const TRedisUrl&) { return std::make_unique<KnockTransport>(fd); }, "handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    ScriptedServer silent;
    TRedisOptions options = Quick();
    options.connectTimeoutMs = 150;
    // A minute's backoff keeps a second attempt from starting, so the state stays Waiting and
    // lost_ holds this one loss.
    options.firstBackoffMs = 60000;
    options.transport = c.transport;
    auto connection = Connect("redis://127.0.0.1:" + std::to_string(silent.Port()) + c.path, options);
    ASSERT_TRUE(PumpUntil(loop_, [&] { return !lost_.empty(); }));
    EXPECT_EQ(lost_[0], Address(silent.Port()) + ": not ready within 150 ms (" + c.phase + ")");
    EXPECT_EQ(ready_, 0);
    EXPECT_EQ(connection->State(), State::Waiting);
    // The kernel completes the TCP connect before the peer accepts, so the client could get this
    // far alone. What it sent is still there to be read; in the handshake case that must be
    // nothing.
    ASSERT_TRUE(silent.Accept());
    EXPECT_EQ(silent.Received(), c.path[0] ? RespCommand({"SELECT", "1"}) : "");
  }
}

TEST_F(RedisConnectionTest, DeadlinesFollowTheTickAcrossItsWrap) {
  // The timer only says when to look; the tick says whether the time is up.
  support::FakeTick tick(UINT32_MAX - 20);
  ScriptedServer silent;
  TRedisOptions options = Quick();
  // The tick starts 20 below its largest value, so a deadline 50 ms on wraps round to 29.
  // Comparing the two as plain numbers would call the time up at once.
  options.connectTimeoutMs = 50;
  options.firstBackoffMs = 60000;
  auto connection = Connect("redis://127.0.0.1:" + std::to_string(silent.Port()) + "/1", options);
  // Four times the timeout passes in real time, so the timer has had its chance to fire while the
  // tick has not moved.
  PumpFor(loop_, 200ms);
  EXPECT_TRUE(lost_.empty()) << "lost while the tick stood still";
  EXPECT_EQ(connection->State(), State::LoggingIn);
  // At 49 the tick has wrapped to 28, one short of the deadline; the next Advance brings it to 29
  // and the time is up.
  tick.Advance(49);
  PumpFor(loop_, 120ms);
  EXPECT_TRUE(lost_.empty()) << "lost before its time";
  tick.Advance(1);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !lost_.empty(); }));
  EXPECT_EQ(lost_[0], Address(silent.Port()) + ": not ready within 50 ms (AUTH and SELECT)");
}

TEST_F(RedisConnectionTest, AnOverdueReplyTripsTheReplyTimeout) {
  RedisServer server;
  TRedisOptions options = Quick();
  options.replyTimeoutMs = 200;
  auto connection = Connect(server.Url(), options);
  ASSERT_TRUE(BecomesReady(*connection));
  // BLPOP with 0 waits without end on a list nobody fills, so the connection's own timeout has to
  // end it.
  const TRedisAnswer answer = Call(*connection, {"BLPOP", "never", "0"});
  EXPECT_EQ(answer.Failure(), TRedisFailure::Lost);
  EXPECT_EQ(answer.Reason(), Address(server.Port()) + ": no reply within 200 ms");
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0], answer.Reason());
  // The timeout drops the connection and not just the command, so it has to connect anew and get
  // ready a second time.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ready_ == 2; }));
}

TEST_F(RedisConnectionTest, ACommandMayAskForMoreTimeAndHoldsTheOnesBehindIt) {
  RedisServer server;
  TRedisOptions options = Quick();
  options.replyTimeoutMs = 300;
  auto connection = Connect(server.Url(), options);
  ASSERT_TRUE(BecomesReady(*connection));
  std::vector<TRedisAnswer> answers;
  auto record = [&](const TRedisAnswer& answer) { answers.push_back(answer); };
  // The BLPOP has its own time, not the first PING's; the last PING's reply
  // comes 800 ms after it was sent, but within 300 ms of the BLPOP's.
  connection->Command({"PING"}, record);
  // Redis gives up after 0.8 s and answers nil. That is longer than the 300 ms the connection
  // allows by default, so without the 3000 given here the connection would be lost.
  connection->Command({"BLPOP", "never", "0.8"}, record, 3000);
  connection->Command({"PING"}, record);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return answers.size() == 3; }));
  EXPECT_EQ(answers[0].Reply(), TRespReply::Status("PONG"));
  EXPECT_TRUE(answers[1].Answered());
  EXPECT_TRUE(answers[1].Reply().IsNil());
  EXPECT_EQ(answers[2].Reply(), TRespReply::Status("PONG"));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(RedisConnectionTest, RefusesCommandsAtOnceWhileNotReadyOrPastTheOutputBound) {
  RedisServer server;
  TRedisOptions options = Quick();
  options.maxUnsentBytes = 100;
  auto connection = Connect(server.Url(), options);
  // Start has been called but the loop has not run yet, so the command meets a connection still
  // being set up and is refused instead of queued.
  const std::optional<TRedisAnswer> early = AnswerAtOnce(*connection, {"PING"});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Failure(), TRedisFailure::NotReady);
  EXPECT_EQ(early->Reason(), Address(server.Port()) + ": not connected");
  ASSERT_TRUE(BecomesReady(*connection));

  // Commands of one turn wait to be written together, so they count
  // against the bound until the turn is over.
  const std::string value(50, 'v');
  std::optional<TRedisAnswer> first;
  connection->Command({"SET", "a", value}, [&](const TRedisAnswer& answer) { first = answer; });
  EXPECT_FALSE(first);
  // In Redis's protocol each SET here takes 4 + 9 + 7 + 57 = 77 bytes. One fits the bound of 100,
  // two would make 154. The refused one leaves no trace: Pending stays 1 and the first is still
  // answered.
  const std::optional<TRedisAnswer> full = AnswerAtOnce(*connection, {"SET", "b", value});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Failure(), TRedisFailure::OutputFull);
  EXPECT_EQ(connection->Pending(), 1u);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return first.has_value(); }));
  EXPECT_EQ(first->Reply(), TRespReply::Status("OK"));
  // The same command is accepted now that the first one has been written, so a full output is a
  // passing state and no loss.
  EXPECT_EQ(Call(*connection, {"SET", "b", value}).Reply(), TRespReply::Status("OK"));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(RedisConnectionTest, StopAnswersWhatWaitsAtOnceAndStaysStopped) {
  RedisServer server;
  auto connection = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*connection));
  std::vector<TRedisAnswer> answers;
  auto record = [&](const TRedisAnswer& answer) { answers.push_back(answer); };
  connection->Command({"BLPOP", "never", "0"}, record, 60000);
  connection->Command({"PING"}, record);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return connection->UnsentBytes() == 0; }));

  connection->Stop();
  // No pumping lies between Stop and this check, so the answers must have come from within Stop.
  ASSERT_EQ(answers.size(), 2u);
  for (const TRedisAnswer& answer : answers) {
    EXPECT_EQ(answer.Failure(), TRedisFailure::Lost);
    EXPECT_EQ(answer.Reason(), Address(server.Port()) + ": stopped");
  }
  EXPECT_EQ(connection->State(), State::Stopped);
  // The first backoff is 20 ms, so a retry left scheduled would show within these 100.
  PumpFor(loop_, 100ms);
  EXPECT_EQ(connection->State(), State::Stopped);
  // A stop the caller asked for is no loss: the waiting commands fail with Lost, but OnLost is not
  // called and failures does not count it.
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(connection->Counters().failures, 0u);

  connection->Start();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ready_ == 2; }));
  EXPECT_EQ(Call(*connection, {"PING"}).Reply(), TRespReply::Status("PONG"));
}

TEST_F(RedisConnectionTest, NoCallbackRunsOnceTheConnectionIsGone) {
  RedisServer server;
  int ran = 0;
  // Destroyed from the first callback of a loss: the others, and OnLost,
  // never run.
  auto lost = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*lost));
  lost->Command(
      {"BLPOP", "never", "0"},
      [&](const TRedisAnswer&) {
        ++ran;
        lost.reset();
      },
      60000);
  for (int i = 0; i < 3; ++i) lost->Command({"PING"}, [&](const TRedisAnswer&) { ++ran; });
  // Destroyed with commands waiting: none of them is answered.
  auto destroyed = Connect(server.Url());
  ASSERT_TRUE(BecomesReady(*destroyed));
  destroyed->Command(
      {"BLPOP", "never", "0"}, [&](const TRedisAnswer&) { ++ran; }, 60000);
  // Both pipelines are with the server before anything is destroyed, so the callbacks are waiting
  // for replies and not for room to send.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return lost->UnsentBytes() == 0 && destroyed->UnsentBytes() == 0; }));
  destroyed.reset();

  server.Kill();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !lost; }));
  PumpFor(loop_, 50ms);
  // Only the first callback of the lost connection ran. Its three PINGs and the destroyed
  // connection's BLPOP would have made it 5.
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(RedisConnectionTest, MayBeDestroyedFromOnLostWhenItsDeadlinePasses) {
  RedisServer server;
  TRedisOptions options = Quick();
  options.replyTimeoutMs = 100;
  auto connection = Connect(server.Url(), options);
  ASSERT_TRUE(BecomesReady(*connection));
  // The reason is copied before the reset, as the string may not outlive the connection. Here the
  // loss starts from a deadline and not from the socket, so the code that handles the deadline
  // must not touch the connection after OnLost.
  connection->OnLost = [&](const std::string& reason) {
    lost_.push_back(reason);
    connection.reset();
  };
  connection->Command({"BLPOP", "never", "0"}, [](const TRedisAnswer&) {});
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !connection; }));
  PumpFor(loop_, 50ms);
  EXPECT_EQ(lost_, std::vector<std::string>{Address(server.Port()) + ": no reply within 100 ms"});
}

TEST_F(RedisConnectionTest, ATlsUrlNeedsATlsTransport) {
  // Plain TCP would carry the password in the clear.
  EXPECT_THROW(TRedisConnection(loop_, TRedisUrl::Parse("rediss://:pw@127.0.0.1:6380")), std::invalid_argument);
}

TEST_F(RedisConnectionTest, TheTransportsHandshakeComesBeforeAuth) {
  ScriptedServer peer;
  TRedisOptions options = Quick();
  options.transport = [](int fd, const TRedisUrl&) { return std::make_unique<KnockTransport>(fd); };
  auto connection = Connect("redis://:hunter2@127.0.0.1:" + std::to_string(peer.Port()), options);
  // Accept is tried on each turn, as the client's connect needs the loop to run before there is
  // anyone to accept.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return peer.Accept() && connection->State() == State::Handshaking; }));
  PumpFor(loop_, 50ms);
  EXPECT_EQ(peer.Received(), "");
  EXPECT_EQ(AnswerAtOnce(*connection, {"PING"})->Failure(), TRedisFailure::NotReady);

  peer.Send("H");
  const std::string auth = RespCommand({"AUTH", "hunter2"});
  // Received keeps what came earlier, so equality shows that the AUTH is all the client has sent;
  // further down the PING is expected behind it.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return peer.Received() == auth; }));
  EXPECT_EQ(connection->State(), State::LoggingIn);
  // Commands are refused during the login too, so none can get between the AUTH and its reply.
  EXPECT_EQ(AnswerAtOnce(*connection, {"PING"})->Failure(), TRedisFailure::NotReady);

  // The URL names no database, so no SELECT follows and this one reply completes the login.
  peer.Send("+OK\r\n");
  ASSERT_TRUE(BecomesReady(*connection));
  std::optional<TRedisAnswer> pong;
  connection->Command({"PING"}, [&](const TRedisAnswer& answer) { pong = answer; });
  ASSERT_TRUE(PumpUntil(loop_, [&] { return peer.Received() == auth + RespCommand({"PING"}); }));
  peer.Send("+PONG\r\n");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return pong.has_value(); }));
  EXPECT_EQ(pong->Reply(), TRespReply::Status("PONG"));
}

TEST_F(RedisConnectionTest, AServerThatBreaksTheRulesIsLostWithItsReason) {
  struct Case {
    const char* name;
    // What the URL holds after the address, and before it.
    std::string path;
    std::string userInfo;
    // What the server sends once the client's setup has arrived; it
    // closes instead when there is nothing.
    std::string answer;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"AuthRefused", "/1", "relay:pw@", "-ERR invalid password\r\n", "AUTH refused: ERR invalid password"},
      {"SelectRefused", "/99", "", "-ERR DB index is out of range\r\n", "SELECT refused: ERR DB index is out of range"},
      {"BadTypeByte", "/1", "", "!oops\r\n", "protocol error: Protocol error, got \"!\" as reply type byte"},
      {"ReplyTooLarge", "/1", "", "$5000\r\n" + std::string(2000, 'x'), "more than 1024 bytes of a reply unparsed"},
      {"Closed", "/1", "", "", "closed by the server"},
      // No setup: ready at once, and then a reply comes unasked.
      {"ReplyToNoCommand", "", "", "+OK\r\n", "a reply to no command: +OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    ScriptedServer peer;
    TRedisOptions options = Quick();
    // The ReplyTooLarge case announces 5000 bytes and sends 2007 with its header. That passes 1024
    // while the reply is still incomplete, so the client must give up without waiting for the
    // rest.
    options.maxReplyBytes = 1024;
    options.firstBackoffMs = 60000;
    auto connection = Connect("redis://" + c.userInfo + "127.0.0.1:" + std::to_string(peer.Port()) + c.path, options);
    // With a path the client has a setup to send, and the peer waits for it so that its answer
    // does not come too early. Without one nothing is sent, so being ready is the sign to go on.
    ASSERT_TRUE(PumpUntil(
        loop_, [&] { return peer.Accept() && (c.path.empty() ? connection->Ready() : !peer.Received().empty()); }));
    if (c.answer.empty())
      peer.CloseClient();
    else
      peer.Send(c.answer);
    ASSERT_TRUE(PumpUntil(loop_, [&] { return !lost_.empty(); }));
    EXPECT_EQ(lost_[0], Address(peer.Port()) + ": " + c.reason);
    EXPECT_EQ(connection->State(), State::Waiting);
    // The long backoff rules out a second attempt, so exactly one failure means the loss was
    // counted once.
    EXPECT_EQ(connection->Counters().failures, 1u);
  }
}

}  // namespace
