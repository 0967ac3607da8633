// fanout: S receivers joined and listening, P senders broadcasting M messages
// of B bytes each with at most W per sender in flight. Our senders do not log
// in, so that SendTo=Other reaches exactly the S receivers, as a PUBLISH does.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

struct Run {
  explicit Run(const Options& o) : options(o), gates(static_cast<std::size_t>(o.senders)) {}

  std::uint64_t PerReceiver() const {
    return static_cast<std::uint64_t>(options.senders) * static_cast<std::uint64_t>(options.messages);
  }

  const Options& options;
  std::atomic<Phase> phase{Phase::Setup};
  std::vector<Gate> gates;
  std::atomic<int> joined{0};
  std::atomic<int> parked{0};
  std::atomic<int> sendersDone{0};
  std::atomic<int> lost{0};
  std::atomic<std::uint64_t> notices{0};
};

class Receiver final : public Client {
 public:
  Receiver(Worker& worker, Run& run, int index)
      : Client(worker, run.options.target), run_(run), user_(NameOf('r', index)) {}

  void Start() override { Connect(); }

  void OnWake() override {
    if (parked_ && ShouldPoll()) PollNow();
  }

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Settle();
        Wire().Join(Out(), user_, kChannel);
        Flush();
        Park();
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
          Park();
        break;
      default:
        break;
    }
  }

  void OnReadDone() override {
    batch_.Flush(run_.gates);
    if (notices_ > 0) run_.notices += std::exchange(notices_, 0);
  }

  void OnLost() override {
    ++run_.lost;
    Settle();
  }

 private:
  void Take(std::string_view message) {
    Stamp stamp;
    if (!ReadStamp(message, stamp) || stamp.from < 0 || stamp.from >= run_.options.senders) return;
    Home().latency.Record(NowNs() - stamp.sentNs);
    batch_.Count(stamp.from);
    ++received_;
  }

  bool ShouldPoll() const {
    if (!Wire().NeedsPoll()) return false;
    switch (run_.phase.load()) {
      case Phase::Gather:
        return true;
      case Phase::Send:
        return !run_.options.pollAfterSends && received_ < run_.PerReceiver();
      case Phase::Drain:
        return received_ < run_.PerReceiver();
      default:
        return false;
    }
  }

  void PollNow() {
    if (parked_) {
      parked_ = false;
      --run_.parked;
    }
    Wire().Poll(Out());
    Flush();
  }

  void Park() {
    if (parked_) return;
    parked_ = true;
    ++run_.parked;
  }

  Run& run_;
  const std::string user_;
  DeliveryBatch batch_;
  std::uint64_t received_ = 0;
  std::uint64_t notices_ = 0;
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
  Crew crew(o.threads, o.port, o.connectWindow);
  for (int i = 0; i < o.receivers; ++i) crew.Add<Receiver>(run, i);
  for (int j = 0; j < o.senders; ++j) crew.Add<Sender>(run, j);

  const std::int64_t setupStart = NowNs();
  crew.Start();
  const auto receivers = static_cast<std::uint64_t>(o.receivers);
  // On our server every login queues a UserIn for every user already in.
  const std::uint64_t loginNotices = o.target == Target::Ours ? receivers * (receivers - 1) / 2 : 0;
  bool complete = crew.WaitFor([&] { return crew.Settled() == o.receivers + o.senders; }, o.timeout);
  const double connectSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;
  run.phase = Phase::Gather;
  crew.WakeAll();
  complete = complete && crew.WaitFor(
                             [&] {
                               return run.lost > 0 || (run.joined == o.receivers && run.notices >= loginNotices);
                             },
                             o.timeout);
  if (o.pollAfterSends) {
    run.phase = Phase::Quiet;
    complete = complete && crew.WaitFor([&] { return run.parked == o.receivers; }, o.timeout);
  }
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  const std::uint64_t expected = receivers * run.PerReceiver();
  const double cpuBefore = server.CpuSeconds();
  const std::uint64_t readsBefore = crew.Reads();
  const std::int64_t start = NowNs();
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
  const std::int64_t end = NowNs();
  const double cpu = server.CpuSeconds() - cpuBefore;
  const std::uint64_t reads = crew.Reads() - readsBefore;
  run.phase = Phase::Done;
  crew.Stop();

  const std::uint64_t delivered = DeliveredThrough(run.gates);
  const double seconds = static_cast<double>(end - start) / kNsPerSecond;
  const Histogram latency = crew.Latency();
  Report report("fanout", o.target);
  report.Add("S", o.receivers).Add("P", o.senders).Add("B", o.bytes).Add("M", o.messages).Add("W", o.window);
  report.Add("poll", o.pollAfterSends ? "after-sends" : "continuous");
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
