// fanout: S receivers joined and listening, P senders broadcasting M messages
// of B bytes each with at most W per sender in flight. Our senders do not log
// in, so that SendTo=Other reaches exactly the S receivers, as a PUBLISH does.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Gate.h"
#include "Listener.h"
#include "Names.h"
#include "Payload.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Worker.h"

namespace {

constexpr std::string_view kChannel = "fan";
// Senders stop adding messages while this much waits for the socket.
constexpr std::size_t kSendBacklog = 64 * 1024;
// Our server closes connections that stay silent for 30 s; a sender that
// waits for the setup speaks up this often.
constexpr std::int64_t kKeepAliveNs = 10 * kNsPerSecond;

// Setup: every client connects and the receivers join. Gather: on our
// server, receivers poll away their OkLogin and the UserIn notices of the
// logins after theirs (polling during the setup would slow every login
// down). Quiet: (after-sends only) receivers stop polling. Send: senders
// send. Drain: (after-sends only) receivers poll until they have everything.
enum class Phase { Setup, Gather, Quiet, Send, Drain, Done };

struct Run : Tally {
  explicit Run(const Options& o) : options(o), gates(static_cast<std::size_t>(o.senders)) {}

  std::uint64_t PerReceiver() const {
    return static_cast<std::uint64_t>(options.senders) * static_cast<std::uint64_t>(options.messages);
  }

  const Options& options;
  std::atomic<Phase> phase{Phase::Setup};
  std::vector<Gate> gates;
  std::atomic<int> parked{0};
  std::atomic<int> sendersDone{0};
};

class Receiver final : public Listener {
 public:
  Receiver(Worker& worker, Run& run, int index)
      : Listener(worker, MakeCodec(run.options.target), run, run.gates, NameOf('r', index), std::string(kChannel)),
        run_(run) {}

  void Start() override { Connect(); }

  void OnWake() override {
    if (parked_ && ShouldPoll()) PollNow();
  }

 protected:
  bool Expects(int from) const override { return from >= 0 && from < run_.options.senders; }

  bool ShouldPoll() const override {
    if (!Wire().NeedsPoll()) return false;
    switch (run_.phase.load()) {
      case Phase::Gather:
        return true;
      case Phase::Send:
        return !run_.options.pollAfterSends && Received() < run_.PerReceiver();
      case Phase::Drain:
        return Received() < run_.PerReceiver();
      default:
        return false;
    }
  }

  void PollNow() override {
    if (parked_) {
      parked_ = false;
      --run_.parked;
    }
    Wire().Poll(Out());
    Flush();
  }

  void Park() override {
    if (parked_) return;
    parked_ = true;
    ++run_.parked;
  }

 private:
  Run& run_;
  bool parked_ = false;
};

class Sender final : public Client {
 public:
  Sender(Worker& worker, Run& run, int index) : Client(worker, run.options.target), run_(run), index_(index) {
    Mine().Bind(worker, *this);
  }

  void Start() override { Connect(); }
  void OnWake() override { Pump(); }

  void OnTimer() override {
    const Phase phase = run_.phase.load();
    if (phase != Phase::Setup && phase != Phase::Gather && phase != Phase::Quiet) return;
    Wire().Poll(Out());
    Flush();
    Home().At(*this, NowNs() + kKeepAliveNs);
  }

 protected:
  void OnEvent(const Event& event) override {
    if (event.kind != Event::Kind::Greeting) return;
    Settle();
    Home().At(*this, NowNs() + kKeepAliveNs);
  }

  void OnWritable() override { Pump(); }

  void OnLost() override {
    ++run_.lost;
    Settle();
  }

 private:
  Gate& Mine() { return run_.gates[static_cast<std::size_t>(index_)]; }

  void Pump() {
    if (run_.phase.load() != Phase::Send || !Connected()) return;
    const Options& o = run_.options;
    const auto receivers = static_cast<std::uint64_t>(o.receivers);
    const auto window = static_cast<std::uint64_t>(o.window) * receivers;
    while (sent_ < o.messages && Unsent() < kSendBacklog) {
      if (!o.pollAfterSends && !Mine().Open(static_cast<std::uint64_t>(sent_) * receivers, window, true)) break;
      payload_.clear();
      AppendPayload(payload_, index_, NowNs(), static_cast<std::size_t>(o.bytes));
      Wire().Broadcast(Out(), kChannel, payload_);
      ++sent_;
    }
    Flush();
    if (sent_ == o.messages && Unsent() == 0 && !done_) {
      done_ = true;
      ++run_.sendersDone;
    }
  }

  Run& run_;
  const int index_;
  int sent_ = 0;
  bool done_ = false;
  std::string payload_;
};

}  // namespace

Report RunFanout(const Options& o) {
  Run run(o);
  ProcWatch server(o.pid);
  Crew crew(o, o.connectWindow);
  for (int i = 0; i < o.receivers; ++i) crew.Add<Receiver>(run, i);
  for (int j = 0; j < o.senders; ++j) crew.Add<Sender>(run, j);

  const std::int64_t setupStart = NowNs();
  crew.Start();
  const auto receivers = static_cast<std::uint64_t>(o.receivers);
  const std::uint64_t loginNotices = o.target == Target::Ours ? LoginNotices(o.receivers) : 0;
  bool complete = crew.WaitFor([&] { return crew.Settled() == o.receivers + o.senders; }, o.timeout);
  const double connectSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;
  run.phase = Phase::Gather;
  crew.WakeAll();
  complete = complete && crew.WaitFor([&] { return run.LoginsOver(o.receivers, loginNotices); }, o.timeout);
  if (o.pollAfterSends) {
    run.phase = Phase::Quiet;
    complete = complete && crew.WaitFor([&] { return run.parked == o.receivers; }, o.timeout);
  }
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  const std::uint64_t expected = receivers * run.PerReceiver();
  SendPhase send(server, crew);
  run.phase = Phase::Send;
  crew.WakeAll();
  if (o.pollAfterSends) {
    complete = complete && crew.WaitFor([&] { return run.sendersDone == o.senders || run.lost > 0; }, o.timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
    run.phase = Phase::Drain;
    crew.WakeAll();
  }
  complete = complete && crew.WaitFor([&] { return DeliveredThrough(run.gates) >= expected || run.lost > 0; },
                                      o.timeout);
  send.End();
  run.phase = Phase::Done;
  crew.Stop();

  Report report(o.shape, o.target);
  report.Add("S", o.receivers).Add("P", o.senders).Add("B", o.bytes).Add("M", o.messages).Add("W", o.window);
  report.Add("poll", o.pollAfterSends ? "after-sends" : "continuous");
  report.Add("complete", complete && run.lost == 0 ? 1 : 0).Add("lost", run.lost.load());
  report.Add("connect_s", connectSeconds).Add("setup_s", setupSeconds);
  send.AddTo(report, DeliveredThrough(run.gates), crew.Latency());
  return report;
}
