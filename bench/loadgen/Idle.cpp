// idle: C connections that read the greeting and poll every 20 s, L of them
// logged in (Redis: subscribed to a channel of their own; a poll is a PING).
// The C - L others come first, with the server's memory taken at each
// quarter of them; then the L users log in and fetch their login notices;
// then all are held while a probe, one of the users on a thread of its own,
// polls every 10 ms to time the round trip. ws-idle does the same over
// WebSocket: on our server a poll is an empty message, on the peer a ping,
// and there a join is only the upgrade.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Names.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Tally.h"
#include "Worker.h"
#include "WsCodec.h"

namespace {

constexpr std::int64_t kIdlePollNs = 20 * kNsPerSecond;
// While users still log in, they fetch their notices this often.
constexpr std::int64_t kSetupPollNs = 1 * kNsPerSecond;
constexpr std::int64_t kProbeNs = 10 * kNsPerMs;

// Crowd: the connections that stay anonymous connect. Users: the others
// connect and log in. Hold: everybody idles, the probe probes.
enum class Phase { Crowd, Users, Hold, Done };

struct Run : Tally {
  explicit Run(const Options& o) : options(o) {}

  const Options& options;
  std::atomic<Phase> phase{Phase::Crowd};
};

enum class Role { User, Anonymous, Probe };

std::unique_ptr<Codec> CodecFor(const Options& o) {
  if (o.webSocket) return std::make_unique<WsCodec>(o.target);
  return MakeCodec(o.target);
}

class Idler final : public Client {
 public:
  Idler(Worker& worker, Run& run, int index, Role role)
      : Client(worker, CodecFor(run.options)),
        run_(run),
        user_(NameOf('i', index)),
        role_(role),
        // Spreads the 20-second polls of all connections evenly.
        offsetNs_(kIdlePollNs * index / std::max(1, run.options.connections)) {}

  // Users wait for their phase; until then they hold up no one, since every
  // worker starts its crowd before its users.
  void Start() override {
    if (role_ == Role::Anonymous || run_.phase.load() == Phase::Users) Begin();
  }

  // At the hold, the probe starts its quick polls and the users that
  // fetched notices leave their setup pace for the spread 20-second one.
  // The others keep their schedule, which is that one already: moving it
  // could leave one silent past the server's 30-second limit.
  void OnWake() override {
    const Phase phase = run_.phase.load();
    if (phase == Phase::Users && !begun_) Begin();
    if (phase != Phase::Hold || !Connected()) return;
    if (role_ == Role::Probe)
      Home().At(*this, NowNs() + kProbeNs);
    else if (FetchesNotices())
      Home().At(*this, NowNs() + offsetNs_);
  }

  void OnTimer() override {
    if (run_.phase.load() == Phase::Done || !Connected()) return;
    if (!polling_) PollNow();
    Home().At(*this, NowNs() + Period());
  }

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        if (role_ == Role::Anonymous) {
          Ready();
        } else {
          Wire().Join(Out(), user_, user_);
          if (Wire().NeedsPoll()) PollNow();
          Flush();
        }
        break;
      case Event::Kind::Joined:
        ++run_.joined;
        Ready();
        break;
      case Event::Kind::Notice:
        notices_.Count();
        break;
      case Event::Kind::AnswerEnd:
        polling_ = false;
        if (role_ == Role::Probe && run_.phase.load() == Phase::Hold)
          Home().roundTrip.Record(NowNs() - pollSentNs_);
        break;
      default:
        break;
    }
  }

  void OnReadDone() override {
    notices_.Flush(run_.notices);
  }

  void OnLost() override {
    ++run_.lost;
    Settle();
  }

 private:
  void Begin() {
    begun_ = true;
    Connect();
  }

  bool FetchesNotices() const { return role_ != Role::Anonymous && Wire().NeedsPoll(); }

  std::int64_t Period() const {
    if (run_.phase.load() == Phase::Hold) return role_ == Role::Probe ? kProbeNs : kIdlePollNs;
    return FetchesNotices() ? kSetupPollNs : kIdlePollNs;
  }

  void Ready() {
    if (ready_) return;
    ready_ = true;
    Settle();
    Home().At(*this, NowNs() + (FetchesNotices() ? kSetupPollNs : offsetNs_));
  }

  void PollNow() {
    polling_ = true;
    pollSentNs_ = NowNs();
    Wire().Poll(Out());
    Flush();
  }

  Run& run_;
  const std::string user_;
  const Role role_;
  const std::int64_t offsetNs_;
  std::int64_t pollSentNs_ = 0;
  NoticeCount notices_;
  bool begun_ = false;
  bool polling_ = false;
  bool ready_ = false;
};

double BytesPer(std::int64_t fromKb, std::int64_t toKb, int connections) {
  return static_cast<double>(toKb - fromKb) * 1024 / std::max(1, connections);
}

}  // namespace

Report RunIdle(const Options& o) {
  const int users = std::clamp(o.logins, 1, o.connections);  // the probe is one of them
  const int crowd = o.connections - users;
  Run run(o);
  ProcWatch server(o.pid);
  Crew crew(o, o.connectWindow);
  for (int i = users; i < o.connections; ++i) crew.Add<Idler>(run, i, Role::Anonymous);
  for (int i = 0; i + 1 < users; ++i) crew.Add<Idler>(run, i, Role::User);
  crew.AddAlone<Idler>(run, users - 1, Role::Probe);

  const std::int64_t baseKb = server.RssKb();
  const std::int64_t setupStart = NowNs();
  crew.Start();
  // Memory at each quarter of the crowd, to show that it grows in a straight line.
  std::array<std::int64_t, 5> quarterKb{baseKb, 0, 0, 0, 0};
  bool complete = true;
  for (int q = 1; q <= 4; ++q) {
    const int mark = crowd * q / 4;
    complete = complete && crew.WaitFor([&] { return crew.Settled() >= mark || run.lost > 0; }, o.timeout);
    quarterKb[static_cast<std::size_t>(q)] = server.RssKb();
  }
  const std::int64_t crowdKb = quarterKb[4];

  run.phase = Phase::Users;
  crew.WakeAll();
  const std::uint64_t loginNotices = o.target == Target::Ours ? LoginNotices(users) : 0;
  complete = complete && crew.WaitFor([&] { return run.LoginsOver(users, loginNotices); }, o.timeout);
  const std::int64_t usersKb = server.RssKb();
  const double setupSeconds = static_cast<double>(NowNs() - setupStart) / kNsPerSecond;

  run.phase = Phase::Hold;
  crew.WakeAll();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const std::int64_t heldKb = server.RssKb();
  const int held = o.connections - run.lost.load();
  run.phase = Phase::Done;
  crew.Stop();

  const Histogram probe = crew.RoundTrip();
  Report report(o.shape, o.target);
  report.Add("C", o.connections).Add("L", users).Add("hold_s", o.seconds);
  report.Add("complete", complete && run.lost == 0 ? 1 : 0).Add("held", held).Add("lost", run.lost.load());
  report.Add("setup_s", setupSeconds);
  report.Add("rss_base_kb", baseKb).Add("rss_crowd_kb", crowdKb).Add("rss_users_kb", usersKb);
  report.Add("rss_held_kb", heldKb);
  report.Add("bytes_per_conn", BytesPer(baseKb, heldKb, o.connections));
  report.Add("bytes_per_user", BytesPer(crowdKb, usersKb, users));
  for (std::size_t q = 1; q <= 4; ++q)
    report.Add("bytes_per_idle_q" + std::to_string(q), BytesPer(quarterKb[q - 1], quarterKb[q], crowd / 4));
  report.Add("probe_samples", probe.Count());
  report.Add("probe_p50_us", static_cast<double>(probe.Percentile(0.50)) / 1000);
  report.Add("probe_p99_us", static_cast<double>(probe.Percentile(0.99)) / 1000);
  report.Add("probe_max_us", static_cast<double>(probe.Max()) / 1000);
  return report;
}
