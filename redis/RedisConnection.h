#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/TickClock.h"
#include "io/Transport.h"
#include "loop/EventLoop.h"
#include "loop/LoopTimer.h"
#include "redis/RedisAnswer.h"
#include "redis/RedisBackoff.h"
#include "redis/RedisCounters.h"
#include "redis/RedisDialer.h"
#include "redis/RedisOptions.h"
#include "redis/RedisUrl.h"
#include "redis/RespReader.h"

// One client connection to a Redis server, on the loop. It connects
// without blocking, drives its transport's handshake, logs in (AUTH, then
// SELECT, when the URL asks for them) and only then is ready; commands are
// pipelined and their replies handed to their callbacks in order.
//
// A connection that fails (no connection in time, a reply overdue, a reset,
// bytes that break the protocol, AUTH refused) closes: every command waiting
// for a reply is answered with a failure, OnLost is told why, and after a
// backoff it tries again. Nothing queues while it is not ready: a command
// is refused at once, through its callback, and so is one that finds too
// much output waiting already.
//
// Callbacks may call anything here, Stop and the destructor included; no
// callback runs once the object is gone.
class TRedisConnection {
 public:
  using Done = std::function<void(const TRedisAnswer& answer)>;

  enum class TState {
    Stopped,
    Waiting,      // for the next attempt, after a backoff
    Connecting,   // TCP
    Handshaking,  // the transport's own (TLS)
    LoggingIn,    // AUTH and SELECT
    Ready,
  };

  // std::invalid_argument for a rediss:// URL without a transport factory,
  // which would send the password in the clear.
  TRedisConnection(EventLoop& loop, TRedisUrl url, TRedisOptions options = {});
  // Closes at once; the callbacks of commands still waiting do not run.
  ~TRedisConnection();
  TRedisConnection(const TRedisConnection&) = delete;
  TRedisConnection& operator=(const TRedisConnection&) = delete;

  // Begins the first attempt, in a later turn.
  void Start();
  // Closes at once and answers every command still waiting with a failure;
  // no attempt follows until Start.
  void Stop();

  // Sends a command (its name first), answered through done: at once when
  // it is refused, otherwise once the reply arrives or the connection is
  // lost. replyTimeoutMs replaces the options' one for this command.
  void Command(const std::vector<std::string>& args, Done done,
               std::optional<std::uint32_t> replyTimeoutMs = std::nullopt);

  bool Ready() const { return state_ == TState::Ready; }
  TState State() const { return state_; }
  const TRedisUrl& Url() const { return url_; }
  const TRedisCounters& Counters() const { return counters_; }
  // Commands sent and not yet answered.
  std::size_t Pending() const { return pending_.size(); }
  std::size_t UnsentBytes() const { return output_.size() - outputSent_; }

  std::function<void()> OnReady;
  // Why it was lost: the server's address and what happened.
  std::function<void(const std::string& reason)> OnLost;

 private:
  struct TPending {
    Done done;
    std::uint32_t timeoutMs;
  };

  void Attempt();
  void Dialed(int fd);
  void Serve(std::uint32_t events);
  void StepHandshake(std::uint32_t events);
  void BeginSession();
  void SetupAnswered(const char* command, const TRedisAnswer& answer, bool last);
  void BecomeReady();
  void Queue(std::string encoded, Done done, std::uint32_t timeoutMs);
  // false once the connection was lost (or the object is gone).
  bool WriteOutput();
  void ReadInput();
  bool DeliverReplies();
  void UpdateWatch();
  void ArmDeadline();
  void DeadlinePassed();
  void Lose(const std::string& what);
  // Closes everything of the current attempt; the commands it was waiting
  // for are handed back, unanswered.
  std::deque<TPending> Teardown();
  // Answers each with the failure; false when a callback destroyed this.
  bool Answer(std::deque<TPending> pending, const std::string& reason);

  EventLoop& loop_;
  TRedisUrl url_;
  TRedisOptions options_;
  TRedisBackoff backoff_;
  TTickClock clock_;
  TRedisDialer dialer_;
  std::unique_ptr<TTransport> transport_;
  WatchHandle watch_;
  std::unique_ptr<TRespReader> reader_;
  std::string output_;
  std::size_t outputSent_ = 0;
  std::deque<TPending> pending_;
  TState state_ = TState::Stopped;
  // Ticks of clock_: when the attempt must be ready, when the oldest
  // command's reply is due, and what the deadline timer was set for.
  std::uint64_t connectDue_ = 0;
  std::uint64_t frontDue_ = 0;
  std::uint64_t armedDue_ = 0;
  // Numbers the attempts, so that work begun in one sees it end.
  std::uint64_t attempt_ = 0;
  bool afterFailure_ = false;
  TRedisCounters counters_;
  LoopTimer deadline_;
  LoopTimer retry_;
  LoopTask flush_;
  LoopTask readAgain_;
  // Gone with the object: a callback that destroys it is noticed.
  std::shared_ptr<char> life_ = std::make_shared<char>();
};
