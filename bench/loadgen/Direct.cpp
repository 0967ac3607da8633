// direct: S clients in pairs, each sending M messages of B bytes to its
// partner by user ID (Redis: PUBLISH on the partner's own channel), at most
// W in flight per client.
#include <atomic>
#include <string>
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

constexpr std::size_t kSendBacklog = 64 * 1024;

// Setup: every client connects and joins. Gather: on our server, clients
// poll away their OkLogin and the login notices of the others (polling
// during the setup would slow every login down). Send: the pairs talk.
enum class Phase { Setup, Gather, Send, Done };

struct Run : Tally {
  explicit Run(const Options& o) : options(o), gates(static_cast<std::size_t>(o.receivers)) {}

  const Options& options;
  std::atomic<Phase> phase{Phase::Setup};
  std::vector<Gate> gates;
};

class Peer final : public Listener {
 public:
  // Redis needs RESP3 here: one connection both listens and publishes.
  Peer(Worker& worker, Run& run, int index)
      : Listener(worker, MakeCodec(run.options.target, true), run, run.gates, NameOf('u', index),
                 NameOf('u', index)),
        run_(run),
        index_(index),
        partner_(NameOf('u', index ^ 1)) {
    run.gates[static_cast<std::size_t>(index)].Bind(worker, *this);
  }

  void Start() override { Connect(); }

  void OnWake() override {
    if (Wire().NeedsPoll()) {
      if (parked_ && ShouldPoll()) PollNow();
    } else {
      Pump();
      Flush();
    }
  }

 protected:
  bool Expects(int from) const override { return from == (index_ ^ 1); }

  bool ShouldPoll() const override {
    const Phase phase = run_.phase.load();
    if (phase == Phase::Gather) return true;
    const auto messages = static_cast<std::uint64_t>(run_.options.messages);
    return phase == Phase::Send && (Received() < messages || sent_ < run_.options.messages);
  }

  // Our clients send their messages just ahead of each poll: a packet behind
  // a poll would wait in the server until the next one.
  void PollNow() override {
    parked_ = false;
    Pump();
    Wire().Poll(Out());
    Flush();
  }

  void Park() override { parked_ = true; }

  void OnWritable() override {
    if (!Wire().NeedsPoll()) {
      Pump();
      Flush();
    }
  }

 private:
  Gate& Mine() { return run_.gates[static_cast<std::size_t>(index_)]; }

  void Pump() {
    if (run_.phase.load() != Phase::Send || !Connected()) return;
    const Options& o = run_.options;
    // Our clients poll all the time and look at the window at every answer;
    // only Redis clients need to be woken when it opens.
    const bool wake = !Wire().NeedsPoll();
    while (sent_ < o.messages && Unsent() < kSendBacklog &&
           Mine().Open(static_cast<std::uint64_t>(sent_), static_cast<std::uint64_t>(o.window), wake)) {
      payload_.clear();
      AppendPayload(payload_, index_, NowNs(), static_cast<std::size_t>(o.bytes));
      Wire().SendToUser(Out(), partner_, payload_);
      ++sent_;
    }
  }

  Run& run_;
  const int index_;
  const std::string partner_;
  std::string payload_;
  int sent_ = 0;
  bool parked_ = false;
};

}  // namespace

Report RunDirect(const Options& o) {
  if (o.receivers % 2 != 0) throw UsageError("direct: -S must be even (clients come in pairs)");
  Run run(o);
  ProcWatch server(o.pid);
  Crew crew(o, o.connectWindow);
  for (int i = 0; i < o.receivers; ++i) crew.Add<Peer>(run, i);

  const std::int64_t setupStart = NowNs();
  crew.Start();
  const auto clients = static_cast<std::uint64_t>(o.receivers);
  const std::uint64_t loginNotices = o.target == Target::Ours ? LoginNotices(o.receivers) : 0;
  bool complete = crew.WaitFor([&] { return crew.Settled() == o.receivers; }, o.timeout);
  const double connectSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;
  run.phase = Phase::Gather;
  crew.WakeAll();
  complete = complete && crew.WaitFor([&] { return run.LoginsOver(o.receivers, loginNotices); }, o.timeout);
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  const std::uint64_t expected = clients * static_cast<std::uint64_t>(o.messages);
  SendPhase send(server, crew);
  run.phase = Phase::Send;
  crew.WakeAll();
  complete = complete && crew.WaitFor([&] { return DeliveredThrough(run.gates) >= expected || run.lost > 0; },
                                      o.timeout);
  send.End();
  run.phase = Phase::Done;
  crew.Stop();

  Report report(o.shape, o.target);
  report.Add("S", o.receivers).Add("B", o.bytes).Add("M", o.messages).Add("W", o.window);
  report.Add("complete", complete && run.lost == 0 ? 1 : 0).Add("lost", run.lost.load());
  report.Add("connect_s", connectSeconds).Add("setup_s", setupSeconds);
  send.AddTo(report, DeliveredThrough(run.gates), crew.Latency());
  return report;
}
