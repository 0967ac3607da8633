/*
 * Drives a listening client from greeting to join, then turns the messages of each read into
 * latency samples and delivery counts. Counts gather in batch_ and notices_ while events come in,
 * and reach the shared gates and tally only in OnReadDone. SendPhase measures beside this: it
 * takes readings when built, End turns them into differences and AddTo reports them, so End must
 * run once, before AddTo.
 */
#include "Listener.h"

#include <utility>

#include "Clock.h"
#include "Crew.h"
#include "Payload.h"
#include "ProcWatch.h"
#include "Report.h"
#include "Worker.h"

Listener::Listener(Worker& worker, std::unique_ptr<Codec> codec, Tally& tally, std::vector<Gate>& gates,
                   std::string user, std::string channel)
    : Client(worker, std::move(codec)),
      tally_(tally),
      gates_(gates),
      user_(std::move(user)),
      channel_(std::move(channel)) {}

void Listener::OnEvent(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Greeting:
      // Counts as settled once greeted, before its join is confirmed; tally_.joined tells about
      // the join.
      Settle();
      Wire().Join(Out(), user_, channel_);
      Flush();
      Park();
      break;
    case Event::Kind::Joined:
      ++tally_.joined;
      break;
    case Event::Kind::Notice:
      notices_.Count();
      break;
    case Event::Kind::Message:
      Take(event.text);
      break;
    case Event::Kind::AnswerEnd:
      if (ShouldPoll())
        PollNow();
      else
        Park();
      break;
    default:
      break;
  }
}

void Listener::PollNow() {
  Wire().Poll(Out());
  Flush();
}

void Listener::OnReadDone() {
  batch_.Flush(gates_);
  notices_.Flush(tally_.notices);
}

void Listener::OnLost() {
  ++tally_.lost;
  Settle();
}

void Listener::Take(std::string_view message) {
  Stamp stamp;
  // Text without a readable stamp, or from a sender not expected here, leaves latency, gates and
  // received_ untouched.
  if (!ReadStamp(message, stamp) || !Expects(stamp.from)) return;
  Home().latency.Record(NowNs() - stamp.sentNs);
  batch_.Count(stamp.from);
  ++received_;
}

SendPhase::SendPhase(const ProcWatch& server, const Crew& crew)
    : server_(server), crew_(crew), cpu_(server.CpuSeconds()), reads_(crew.Reads()), start_(NowNs()) {}

void SendPhase::End() {
  seconds_ = static_cast<double>(NowNs() - start_) / kNsPerSecond;
  // Until here cpu_ and reads_ hold the starting readings; a second call would subtract a
  // difference from a total.
  cpu_ = server_.CpuSeconds() - cpu_;
  reads_ = crew_.Reads() - reads_;
}

void SendPhase::AddTo(Report& report, std::uint64_t delivered, const Histogram& latency) const {
  report.Add("deliveries", delivered).Add("seconds", seconds_);
  report.Add("deliveries_per_s", seconds_ > 0 ? static_cast<double>(delivered) / seconds_ : 0.0);
  report.Add("p50_us", static_cast<double>(latency.Percentile(0.50)) / 1000);
  report.Add("p99_us", static_cast<double>(latency.Percentile(0.99)) / 1000);
  report.Add("client_reads", reads_);
  report.Add("deliveries_per_read", reads_ > 0 ? static_cast<double>(delivered) / static_cast<double>(reads_) : 0.0);
  report.Add("server_cpu_s", cpu_);
  report.Add("cpu_ns_per_delivery", delivered > 0 ? cpu_ * 1e9 / static_cast<double>(delivered) : 0.0);
}
