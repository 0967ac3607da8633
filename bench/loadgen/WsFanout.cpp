// ws-fanout: S receivers and P senders over WebSocket, all joined (on our
// server logged in, on the peer merely connected), so that every message
// reaches all S + P of them, its sender included, as SendTo=All does and as
// the peer's broadcast does. The senders broadcast M messages of B bytes
// each, at most W per sender in flight; the server pushes, nobody polls.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "Crew.h"
#include "Gate.h"
#include "Listener.h"
#include "Names.h"
#include "Payload.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Worker.h"
#include "WsCodec.h"

namespace {

constexpr std::string_view kChannel = "fan";
// Senders stop adding messages while this much waits for the socket.
constexpr std::size_t kSendBacklog = 64 * 1024;
// Our server closes connections that stay silent for 30 s; every client
// speaks up this often, the receivers included, since they only listen.
constexpr std::int64_t kKeepAliveNs = 10 * kNsPerSecond;

enum class Phase { Setup, Send, Done };

struct Run : Tally {
  explicit Run(const Options& o) : options(o), gates(static_cast<std::size_t>(o.senders)) {}

  std::uint64_t Copies() const { return static_cast<std::uint64_t>(options.receivers + options.senders); }

  const Options& options;
  std::atomic<Phase> phase{Phase::Setup};
  std::vector<Gate> gates;
};

// Members 0 to P - 1 send; every member listens.
class Member final : public Listener {
 public:
  Member(Worker& worker, Run& run, int index)
      : Listener(worker, std::make_unique<WsCodec>(run.options.target), run, run.gates, NameOf('w', index),
                 std::string(kChannel)),
        run_(run),
        index_(index) {
    if (Sends()) Mine().Bind(worker, *this);
  }

  void Start() override { Connect(); }
  void OnWake() override { Pump(); }

  void OnTimer() override {
    if (run_.phase.load() == Phase::Done || !Connected()) return;
    PollNow();
    Home().At(*this, NowNs() + kKeepAliveNs);
  }

 protected:
  void OnEvent(const Event& event) override {
    Listener::OnEvent(event);
    if (event.kind == Event::Kind::Greeting) Home().At(*this, NowNs() + kKeepAliveNs);
  }

  bool Expects(int from) const override { return from >= 0 && from < run_.options.senders; }
  void OnWritable() override { Pump(); }

 private:
  bool Sends() const { return index_ < run_.options.senders; }
  Gate& Mine() { return run_.gates[static_cast<std::size_t>(index_)]; }

  void Pump() {
    if (!Sends() || run_.phase.load() != Phase::Send || !Connected()) return;
    const Options& o = run_.options;
    const std::uint64_t copies = run_.Copies();
    const std::uint64_t window = static_cast<std::uint64_t>(o.window) * copies;
    while (sent_ < o.messages && Unsent() < kSendBacklog) {
      if (!Mine().Open(static_cast<std::uint64_t>(sent_) * copies, window, true)) break;
      payload_.clear();
      AppendPayload(payload_, index_, NowNs(), static_cast<std::size_t>(o.bytes));
      Wire().Broadcast(Out(), kChannel, payload_);
      ++sent_;
    }
    Flush();
  }

  Run& run_;
  const int index_;
  int sent_ = 0;
  std::string payload_;
};

}  // namespace

Report RunWsFanout(const Options& o) {
  Run run(o);
  ProcWatch server(o.pid);
  Crew crew(o, o.connectWindow);
  const int members = o.receivers + o.senders;
  // The receivers first, as in fanout, so that the senders are set up last.
  for (int i = o.senders; i < members; ++i) crew.Add<Member>(run, i);
  for (int j = 0; j < o.senders; ++j) crew.Add<Member>(run, j);

  const std::int64_t setupStart = NowNs();
  crew.Start();
  bool complete = crew.WaitFor([&] { return crew.Settled() == members; }, o.timeout);
  const double connectSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;
  const std::uint64_t loginNotices = o.target == Target::Ours ? LoginNotices(members) : 0;
  complete = complete && crew.WaitFor([&] { return run.LoginsOver(members, loginNotices); }, o.timeout);
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  const std::uint64_t expected =
      run.Copies() * static_cast<std::uint64_t>(o.senders) * static_cast<std::uint64_t>(o.messages);
  SendPhase send(server, crew);
  run.phase = Phase::Send;
  crew.WakeAll();
  complete = complete && crew.WaitFor([&] { return DeliveredThrough(run.gates) >= expected || run.lost > 0; },
                                      o.timeout);
  send.End();
  run.phase = Phase::Done;
  crew.Stop();

  Report report(o.shape, o.target);
  report.Add("S", o.receivers).Add("P", o.senders).Add("B", o.bytes).Add("M", o.messages).Add("W", o.window);
  report.Add("copies", run.Copies());
  report.Add("complete", complete && run.lost == 0 ? 1 : 0).Add("lost", run.lost.load());
  report.Add("connect_s", connectSeconds).Add("setup_s", setupSeconds);
  send.AddTo(report, DeliveredThrough(run.gates), crew.Latency());
  return report;
}
