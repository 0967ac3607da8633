/*
 * Keeps a connection to one Redis server and matches replies to commands by their order. Start
 * arms the retry timer; Attempt dials, the socket gets a transport and its handshake, and
 * BeginSession logs in before the state becomes Ready. Commands append to one output buffer and
 * one queue of callbacks; flush_ writes the buffer, and each reply goes to the callback at the
 * queue's front. A broken attempt ends in Lose, which tears it down, schedules the next and only
 * then runs callbacks, since a callback may stop or destroy the connection.
 */
#include "redis/RedisConnection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/Log.h"
#include "io/Scratch.h"
#include "io/SendPiece.h"
#include "io/TcpTransport.h"
#include "redis/RespCommand.h"

namespace {

// Output that outgrew this much is let go once written, so that one burst
// of commands does not keep its memory for the connection's life.
constexpr std::size_t kKeptOutputCapacity = 64 * 1024;

std::string SystemError(int code) { return std::strerror(code); }

const char* PhaseName(TRedisConnection::TState state) {
  switch (state) {
    case TRedisConnection::TState::Connecting:
      return "TCP connect";
    case TRedisConnection::TState::Handshaking:
      return "handshake";
    case TRedisConnection::TState::LoggingIn:
      return "AUTH and SELECT";
    default:
      return "connect";
  }
}

}  // namespace

TRedisConnection::TRedisConnection(EventLoop& loop, TRedisUrl url, TRedisOptions options)
    : loop_(loop),
      url_(std::move(url)),
      options_(std::move(options)),
      backoff_(options_.firstBackoffMs, options_.maxBackoffMs, options_.random),
      dialer_(
          loop, [this](int fd) { Dialed(fd); }, [this](const std::string& what) { Lose(what); }),
      deadline_(loop, [this] { DeadlinePassed(); }),
      retry_(loop, [this] { Attempt(); }),
      flush_(loop,
             [this] {
               // A flush requested before a loss may run after it, when there is no transport or
               // the new one is still in its handshake.
               if (transport_ && (state_ == TState::LoggingIn || state_ == TState::Ready)) WriteOutput();
             }),
      readAgain_(loop, [this] {
        if (state_ == TState::Handshaking)
          StepHandshake(0);
        else if (transport_)
          ReadInput();
      }) {
  // Dialed uses plain TCP when no factory is given, so without this check a TLS URL would send its
  // password unencrypted.
  if (url_.tls && !options_.transport)
    throw std::invalid_argument("redis: " + url_.Redacted() + " asks for TLS, and no TLS transport was given");
}

// Commands still pending are dropped here without their callbacks being called; Stop is the way to
// have them answered.
TRedisConnection::~TRedisConnection() {
  retry_.Stop();
  Teardown();
}

// The first attempt goes through the retry timer too, with no delay. afterFailure_ is cleared so
// that it does not count as a reconnect.
void TRedisConnection::Start() {
  if (state_ != TState::Stopped) return;
  state_ = TState::Waiting;
  afterFailure_ = false;
  backoff_.Reset();
  retry_.Start(0, false);
}

// The state is Stopped before the callbacks run, so a Command from one of them is refused and a
// Start takes effect. Answer comes last because a callback may destroy this object.
void TRedisConnection::Stop() {
  if (state_ == TState::Stopped) return;
  std::deque<TPending> pending = Teardown();
  retry_.Stop();
  state_ = TState::Stopped;
  Answer(std::move(pending), url_.Address() + ": stopped");
}

void TRedisConnection::Attempt() {
  if (afterFailure_) ++counters_.reconnects;
  state_ = TState::Connecting;
  // One deadline covers dialing, handshake and login together; no phase gets a fresh allowance.
  connectDue_ = clock_.Now() + options_.connectTimeoutMs;
  ArmDeadline();
  dialer_.Dial(url_.host, url_.port);
}

void TRedisConnection::Dialed(int fd) {
  try {
    transport_ = options_.transport ? options_.transport(fd, url_) : std::make_unique<TTcpTransport>(fd);
  } catch (const std::exception& failure) {
    Lose(std::string("no transport: ") + failure.what());
    return;
  }
  state_ = TState::Handshaking;
  // Watched for no events at first; StepHandshake sets the interest once the transport has said
  // what it needs.
  watch_ = loop_.Watch(transport_->Handle(), 0, [this](std::uint32_t events) { Serve(events); });
  StepHandshake(0);
}

void TRedisConnection::Serve(std::uint32_t events) {
  if (!transport_) return;
  if (state_ == TState::Handshaking) {
    StepHandshake(events);
    return;
  }
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(transport_->Handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    Lose("connection failed: " + SystemError(error ? error : ECONNRESET));
    return;
  }
  // A write that waits for the peer's bytes (TLS) is retried on read readiness.
  if ((events & EPOLLOUT) || ((events & EPOLLIN) && transport_->WriteWaitsForRead())) {
    // False means Lose has run and transport_ is gone, so nothing may be read after it.
    if (!WriteOutput()) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ReadInput();
}

// events is 0 when the call does not come from the descriptor's readiness, so the check for a
// broken socket then finds nothing.
void TRedisConnection::StepHandshake(std::uint32_t events) {
  THandshake step;
  try {
    step = transport_->Handshake();
  } catch (const std::exception& failure) {
    Lose(std::string("handshake failed: ") + failure.what());
    return;
  }
  if (step == THandshake::Ready) {
    BeginSession();
    return;
  }
  if (step == THandshake::Finished) {
    Lose("the handshake ended without a connection");
    return;
  }
  // Level-triggered: a broken socket the handshake did not notice would
  // be reported again at once, for as long as the deadline allows.
  if (events & (EPOLLERR | EPOLLHUP)) {
    Lose("closed during the handshake");
    return;
  }
  watch_.SetEvents(transport_->Interest(true, transport_->HasPendingOutput()));
  if (transport_->HasBufferedInput()) readAgain_.Request();
}

void TRedisConnection::BeginSession() {
  state_ = TState::LoggingIn;
  // A new reader for each session: half a reply left from the last connection must not be joined
  // to this one's bytes.
  reader_ = std::make_unique<TRespReader>(options_.maxReplyBytes);
  std::vector<std::pair<const char*, std::vector<std::string>>> setup;
  if (!url_.password.empty()) {
    // A password alone is the legacy AUTH of requirepass.
    if (url_.user.empty())
      setup.push_back({"AUTH", {"AUTH", url_.password}});
    else
      setup.push_back({"AUTH", {"AUTH", url_.user, url_.password}});
  }
  // Redis starts a connection in database 0, so that one needs no SELECT.
  if (url_.db != 0) setup.push_back({"SELECT", {"SELECT", std::to_string(url_.db)}});
  UpdateWatch();
  if (setup.empty()) {
    BecomeReady();
    return;
  }
  // The commands are sent without waiting for each other, and the last reply makes the connection
  // ready. With a password and database 2, AUTH and SELECT leave together and SELECT's reply
  // decides; if AUTH is refused, Lose fails the SELECT still queued, which SetupAnswered ignores.
  for (std::size_t i = 0; i < setup.size(); ++i) {
    const char* name = setup[i].first;
    const bool last = i + 1 == setup.size();
    Queue(
        RespCommand(setup[i].second),
        [this, name, last](const TRedisAnswer& answer) { SetupAnswered(name, answer, last); },
        options_.connectTimeoutMs);
  }
}

void TRedisConnection::SetupAnswered(const char* command, const TRedisAnswer& answer, bool last) {
  // A failure here comes from a loss already under way.
  if (!answer.Answered()) return;
  if (answer.Reply().IsError()) {
    Lose(std::string(command) + " refused: " + Log::Quote(answer.Reply().Text()));
    return;
  }
  if (last) BecomeReady();
}

// OnReady runs last, with state and counters already settled, so that it can send commands at
// once.
void TRedisConnection::BecomeReady() {
  state_ = TState::Ready;
  afterFailure_ = false;
  backoff_.Reset();
  ++counters_.connects;
  ArmDeadline();
  Log::Write(Log::Level::Info, "redis", [this] { return "redis: connected to " + url_.Redacted(); });
  if (OnReady) OnReady();
}

// done is called before Command returns when the command is refused; otherwise it waits in the
// queue for its reply or the loss.
void TRedisConnection::Command(const std::vector<std::string>& args, Done done,
                               std::optional<std::uint32_t> replyTimeoutMs) {
  if (state_ != TState::Ready) {
    done(TRedisAnswer::Failed(TRedisFailure::NotReady, url_.Address() + ": not connected"));
    return;
  }
  std::string encoded = RespCommand(args);
  // The min keeps the unsigned subtraction from wrapping. With a cap of 100, 70 unsent bytes leave
  // room for 30, and 120 unsent leave 0 instead of a huge number.
  if (encoded.size() > options_.maxUnsentBytes - std::min(UnsentBytes(), options_.maxUnsentBytes)) {
    done(TRedisAnswer::Failed(TRedisFailure::OutputFull,
                              url_.Address() + ": " + std::to_string(UnsentBytes()) + " bytes wait to be sent"));
    return;
  }
  Queue(std::move(encoded), std::move(done), replyTimeoutMs.value_or(options_.replyTimeoutMs));
}

void TRedisConnection::Queue(std::string encoded, Done done, std::uint32_t timeoutMs) {
  output_ += encoded;
  ++counters_.commands;
  // Only the front command's time runs. One queued behind another starts its own on reaching the
  // front: with a 500 ms timeout, and the reply before it arriving at 300, it is due at 800.
  if (pending_.empty()) frontDue_ = clock_.Now() + timeoutMs;
  pending_.push_back({std::move(done), timeoutMs});
  ArmDeadline();
  // Commands of one turn leave together, in one write.
  flush_.Request();
}

// Returns false once Lose has run; the caller must then leave the connection alone, as a callback
// may have destroyed it.
bool TRedisConnection::WriteOutput() {
  for (;;) {
    const std::string_view unsent = std::string_view(output_).substr(outputSent_);
    if (unsent.empty() && !transport_->HasPendingOutput()) break;
    const TSendPiece piece{unsent, nullptr};
    // What the transport holds of its own goes first, with no pieces.
    const TIoResult result =
        transport_->Write(unsent.empty() ? std::span<const TSendPiece>() : std::span<const TSendPiece>(&piece, 1), 0);
    if (result.status == TIoResult::Status::Failed) {
      Lose("send failed: " + SystemError(result.error));
      return false;
    }
    if (result.status != TIoResult::Status::Done || result.bytes == 0) break;
    outputSent_ += result.bytes;
    counters_.bytesSent += result.bytes;
  }
  // Sent bytes are cut off only when they make up at least half the buffer, so an erase never
  // moves many more bytes than were sent. Of 100 bytes, 40 sent stay in place behind outputSent_;
  // after 60 the other 40 move to the front.
  if (outputSent_ == output_.size()) {
    output_.clear();
    outputSent_ = 0;
    if (output_.capacity() > kKeptOutputCapacity) std::string().swap(output_);
  } else if (outputSent_ >= output_.size() / 2) {
    output_.erase(0, outputSent_);
    outputSent_ = 0;
  }
  UpdateWatch();
  return true;
}

// Write readiness is asked for only while something waits to be written; an idle socket is nearly
// always writable and would wake the loop again and again. Needs a transport.
void TRedisConnection::UpdateWatch() {
  watch_.SetEvents(transport_->Interest(true, UnsentBytes() > 0 || transport_->HasPendingOutput()));
}

void TRedisConnection::ReadInput() {
  const TIoResult result = transport_->Read(Scratch::Received());
  switch (result.status) {
    case TIoResult::Status::Done:
      counters_.bytesReceived += result.bytes;
      try {
        reader_->Feed(std::string_view(Scratch::Received().data(), result.bytes));
      } catch (const ERespError& failure) {
        Lose(failure.what());
        return;
      }
      // After false not even transport_ may be looked at: the object may be gone.
      if (!DeliverReplies()) return;
      break;
    case TIoResult::Status::WouldBlock:
      break;
    case TIoResult::Status::Ended: {
      const std::optional<TCloseCause> cause = transport_->EndCause();
      Lose(cause ? std::string("closed: ") + CloseCauseName(*cause) : "closed by the server");
      return;
    }
    case TIoResult::Status::Failed: {
      const std::optional<TCloseCause> cause = transport_->EndCause();
      Lose(cause ? std::string("closed: ") + CloseCauseName(*cause) : "receive failed: " + SystemError(result.error));
      return;
    }
  }
  // Bytes a TLS transport decoded already raise no readiness.
  if (transport_->HasBufferedInput()) readAgain_.Request();
  // Reading can leave the transport with output of its own, which needs write readiness to get
  // out.
  if (transport_->HasPendingOutput()) UpdateWatch();
}

// Hands each complete reply to the oldest pending command. Returns false when the connection was
// lost, stopped or destroyed on the way; the locals taken first let it finish without touching
// members.
bool TRedisConnection::DeliverReplies() {
  const std::weak_ptr<char> alive = life_;
  const std::uint64_t attempt = attempt_;
  EventLoop& loop = loop_;
  std::vector<std::exception_ptr> thrown;
  // A callback that throws does not hold back the replies after it, which
  // no readiness would bring again: what it threw is reported at the end,
  // when this object may be gone.
  auto report = [&loop, &thrown] {
    for (std::exception_ptr& failure : thrown) loop.Report(std::move(failure));
  };
  for (;;) {
    std::optional<TRespReply> reply;
    try {
      reply = reader_->Take();
    } catch (const ERespError& failure) {
      Lose(failure.what());
      report();
      return false;
    }
    if (!reply) break;
    if (pending_.empty()) {
      Lose("a reply to no command: " + Log::Quote(reply->Describe()));
      report();
      return false;
    }
    // Taken off the queue before the call, so that a callback that stops the connection is not
    // answered a second time and one that sends a command finds the queue in order.
    const Done done = std::move(pending_.front().done);
    pending_.pop_front();
    if (!pending_.empty()) frontDue_ = clock_.Now() + pending_.front().timeoutMs;
    try {
      done(TRedisAnswer::Of(std::move(*reply)));
    } catch (...) {
      thrown.push_back(std::current_exception());
    }
    // Teardown raises attempt_, so this also catches a callback that stopped and restarted the
    // connection: reader_ and the queue no longer belong to the replies being delivered.
    if (alive.expired() || attempt != attempt_) {
      report();
      return false;
    }
  }
  ArmDeadline();
  report();
  return true;
}

// Moves the timer only when the due moment is earlier than the armed one. Armed for 1000 and now
// due at 1500, it is left to fire at 1000, where DeadlinePassed sets it for the remaining 500; due
// at 800, it is restarted.
void TRedisConnection::ArmDeadline() {
  std::uint64_t due = 0;
  if (state_ == TState::Connecting || state_ == TState::Handshaking || state_ == TState::LoggingIn)
    due = connectDue_;
  else if (state_ == TState::Ready && !pending_.empty())
    due = frontDue_;
  else
    return;  // a timer left running finds nothing due
  // One set for an earlier moment fires first and sets itself again.
  if (deadline_.Running() && armedDue_ <= due) return;
  const std::uint64_t now = clock_.Now();
  deadline_.Start(static_cast<std::uint32_t>(std::min<std::uint64_t>(due > now ? due - now : 0, UINT32_MAX)), false);
  armedDue_ = due;
}

// The timer may fire for a moment that no longer matters, such as a command answered since, so the
// due times are compared again before anything is lost.
void TRedisConnection::DeadlinePassed() {
  const std::uint64_t now = clock_.Now();
  const bool connecting = state_ == TState::Connecting || state_ == TState::Handshaking || state_ == TState::LoggingIn;
  if (connecting && now >= connectDue_) {
    Lose("not ready within " + std::to_string(options_.connectTimeoutMs) + " ms (" + PhaseName(state_) + ")");
    return;
  }
  if (state_ == TState::Ready && !pending_.empty() && now >= frontDue_) {
    Lose("no reply within " + std::to_string(pending_.front().timeoutMs) + " ms");
    return;
  }
  ArmDeadline();
}

// The state and the retry timer are set before the callbacks run: a Command from one is refused as
// not ready, and a Stop cancels the retry just armed. Callers must return at once, since this
// object may not outlive the call.
void TRedisConnection::Lose(const std::string& what) {
  const std::string reason = url_.Address() + ": " + what;
  std::deque<TPending> pending = Teardown();
  ++counters_.failures;
  state_ = TState::Waiting;
  afterFailure_ = true;
  const std::uint32_t delay = backoff_.Next();
  retry_.Start(delay, false);
  Log::Write(Log::Level::Warn, "redis",
             [&] { return "redis: lost " + reason + "; trying again in " + std::to_string(delay) + " ms"; });
  // A callback that stopped the connection has heard of the loss its own way.
  if (!Answer(std::move(pending), reason) || state_ == TState::Stopped) return;
  if (OnLost) OnLost(reason);
}

// Ends the attempt but leaves state_ and retry_ to the caller. The pending commands are handed
// back, not answered, so that callbacks run only once the new state is set.
std::deque<TRedisConnection::TPending> TRedisConnection::Teardown() {
  ++attempt_;
  dialer_.Cancel();
  // The watch goes before the transport closes the descriptor it was made for.
  watch_.Reset();
  if (transport_) transport_->Close();
  transport_.reset();
  reader_.reset();
  std::string().swap(output_);
  outputSent_ = 0;
  deadline_.Stop();
  return std::exchange(pending_, {});
}

// Fails the commands in order and returns false if a callback destroyed this object; those after
// it are then dropped unanswered. The queue is held by value and reason must not be a member, as
// both are used after such a callback.
bool TRedisConnection::Answer(std::deque<TPending> pending, const std::string& reason) {
  const std::weak_ptr<char> alive = life_;
  EventLoop& loop = loop_;
  std::vector<std::exception_ptr> thrown;
  for (TPending& command : pending) {
    try {
      command.done(TRedisAnswer::Failed(TRedisFailure::Lost, reason));
    } catch (...) {
      thrown.push_back(std::current_exception());
    }
    if (alive.expired()) break;
  }
  for (std::exception_ptr& failure : thrown) loop.Report(std::move(failure));
  return !alive.expired();
}
