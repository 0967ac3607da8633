// direct: S clients in pairs, each sending M messages of B bytes to its
// partner by user ID (Redis: PUBLISH on the partner's own channel), at most
// W in flight per client.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Names.h"
#include "Gate.h"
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

struct Run {
  explicit Run(const Options& o) : options(o), gates(static_cast<std::size_t>(o.receivers)) {}

  const Options& options;
  std::atomic<Phase> phase{Phase::Setup};
  std::vector<Gate> gates;
  std::atomic<int> joined{0};
  std::atomic<int> lost{0};
  std::atomic<std::uint64_t> notices{0};
};

class Peer final : public Client {
 public:
  // Redis needs RESP3 here: one connection both listens and publishes.
  Peer(Worker& worker, Run& run, int index)
      : Client(worker, run.options.target, true),
        run_(run),
        index_(index),
        user_(NameOf('u', index)),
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
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Settle();
        Wire().Join(Out(), user_, user_);
        Flush();
        parked_ = true;
        break;
      case Event::Kind::Joined:
        ++run_.joined;
        break;
      case Event::Kind::Notice:
        ++notices_;
        break;
      case Event::Kind::Message:
        Take(event.text);
        break;
      case Event::Kind::AnswerEnd:
        if (ShouldPoll())
          PollNow();
        else
          parked_ = true;
        break;
      default:
        break;
    }
  }

  void OnReadDone() override {
    batch_.Flush(run_.gates);
    if (notices_ > 0) run_.notices += std::exchange(notices_, 0);
  }

  void OnWritable() override {
    if (!Wire().NeedsPoll()) {
      Pump();
      Flush();
    }
  }

  void OnLost() override {
    ++run_.lost;
    Settle();
  }

 private:
  Gate& Mine() { return run_.gates[static_cast<std::size_t>(index_)]; }

  void Take(std::string_view message) {
    Stamp stamp;
    if (!ReadStamp(message, stamp) || stamp.from != (index_ ^ 1)) return;
    Home().latency.Record(NowNs() - stamp.sentNs);
    batch_.Count(stamp.from);
    ++received_;
  }

  bool ShouldPoll() const {
    const Phase phase = run_.phase.load();
    if (phase == Phase::Gather) return true;
    return phase == Phase::Send && (received_ < run_.options.messages || sent_ < run_.options.messages);
  }

  // Our clients send their messages just ahead of each poll: a packet behind
  // a poll would wait in the server until the next one.
  void PollNow() {
    parked_ = false;
    Pump();
    Wire().Poll(Out());
    Flush();
  }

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
  const std::string user_;
  const std::string partner_;
  DeliveryBatch batch_;
  std::string payload_;
  int sent_ = 0;
  int received_ = 0;
  std::uint64_t notices_ = 0;
  bool parked_ = false;
};

}  // namespace

Report RunDirect(const Options& o) {
  if (o.receivers % 2 != 0) throw UsageError("direct: -S must be even (clients come in pairs)");
  Run run(o);
  ProcWatch server(o.pid);
  Crew crew(o.threads, o.port, o.connectWindow);
  for (int i = 0; i < o.receivers; ++i) crew.Add<Peer>(run, i);

  const std::int64_t setupStart = NowNs();
  crew.Start();
  const auto clients = static_cast<std::uint64_t>(o.receivers);
  const std::uint64_t loginNotices = o.target == Target::Ours ? clients * (clients - 1) / 2 : 0;
  bool complete = crew.WaitFor([&] { return crew.Settled() == o.receivers; }, o.timeout);
  const double connectSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;
  run.phase = Phase::Gather;
  crew.WakeAll();
  complete = complete && crew.WaitFor(
                             [&] { return run.lost > 0 || (run.joined == o.receivers && run.notices >= loginNotices); },
                             o.timeout);
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  const std::uint64_t expected = clients * static_cast<std::uint64_t>(o.messages);
  const double cpuBefore = server.CpuSeconds();
  const std::uint64_t readsBefore = crew.Reads();
  const std::int64_t start = NowNs();
  run.phase = Phase::Send;
  crew.WakeAll();
  complete = complete && crew.WaitFor([&] { return DeliveredThrough(run.gates) >= expected || run.lost > 0; },
                                      o.timeout);
  const std::int64_t end = NowNs();
  const double cpu = server.CpuSeconds() - cpuBefore;
  const std::uint64_t reads = crew.Reads() - readsBefore;
  run.phase = Phase::Done;
  crew.Stop();

  const std::uint64_t delivered = DeliveredThrough(run.gates);
  const double seconds = static_cast<double>(end - start) / kNsPerSecond;
  const Histogram latency = crew.Latency();
  Report report("direct", o.target);
  report.Add("S", o.receivers).Add("B", o.bytes).Add("M", o.messages).Add("W", o.window);
  report.Add("complete", complete && run.lost == 0 ? 1 : 0).Add("lost", run.lost.load());
  report.Add("connect_s", connectSeconds).Add("setup_s", setupSeconds).Add("deliveries", delivered).Add("seconds", seconds);
  report.Add("deliveries_per_s", seconds > 0 ? static_cast<double>(delivered) / seconds : 0.0);
  report.Add("p50_us", static_cast<double>(latency.Percentile(0.50)) / 1000);
  report.Add("p99_us", static_cast<double>(latency.Percentile(0.99)) / 1000);
  report.Add("client_reads", reads);
  report.Add("deliveries_per_read", reads > 0 ? static_cast<double>(delivered) / static_cast<double>(reads) : 0.0);
  report.Add("server_cpu_s", cpu);
  report.Add("cpu_ns_per_delivery", delivered > 0 ? cpu * 1e9 / static_cast<double>(delivered) : 0.0);
  return report;
}
