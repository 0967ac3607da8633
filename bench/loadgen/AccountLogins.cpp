// logins-with-accounts: logins that our server checks against an accounts
// file, as started with --accounts FILE --login-failures-per-minute 0 (one
// address sends every login here, and the per-address limit would refuse
// all but the first few wrong ones). The accounts are a0 .. a(C-1), p0 and
// k0, each with the password "pw-" and its ID; bench/run makes them.
//
// Refusals: one connection tries R logins of k0 with a wrong password and
// R of user IDs that have no account, interleaved, one at a time, each
// timed from its send to its LoginFailed; the server is otherwise quiet.
// Setup: C users connect and read the greeting, and the probe p0 logs in.
// Storm: all C send their login and a poll at once, which fills the
// server's pool of password checks, while the probe polls every
// millisecond, one poll at a time, until each of the C has its answer: the
// loop that answers the probe is to stay free while the pool works.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ChatCodec.h"
#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Names.h"
#include "ProcWatch.h"
#include "Samples.h"
#include "Shapes.h"
#include "Worker.h"

namespace {

constexpr std::int64_t kProbeNs = 1 * kNsPerMs;
constexpr std::string_view kProbeUser = "p0";
constexpr std::string_view kKnownUser = "k0";

std::string PasswordOf(std::string_view user) { return "pw-" + std::string(user); }

enum class Phase { Refusals, Setup, Storm, Done };

struct Run {
  int Answered() const { return accepted + refused + lost; }

  std::atomic<Phase> phase{Phase::Refusals};
  // Of the C users: OkLogin, LoginFailed, or the connection gone first.
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> lost{0};
  std::atomic<bool> probeIn{false};
  std::atomic<bool> probeLost{false};
  std::atomic<bool> refusalsOver{false};
};

// One of the C users of the storm.
class Stormer final : public Client {
 public:
  Stormer(Worker& worker, Run& run, int index) : Client(worker, Target::Ours), run_(run), user_(NameOf('a', index)) {}

  // Nobody connects before the refusals are over, so that they meet a quiet
  // server.
  void Start() override {
    if (run_.phase.load() != Phase::Refusals) Begin();
  }

  void OnWake() override {
    const Phase phase = run_.phase.load();
    if (phase == Phase::Setup && !begun_) Begin();
    if (phase == Phase::Storm && Connected() && sentNs == 0) {
      ChatCodec::Login(Out(), user_, PasswordOf(user_));
      // Held by the server until the check is done, then answered with the verdict.
      Wire().Poll(Out());
      sentNs = NowNs();
      Flush();
    }
  }

  // Read once the crew has stopped; 0 for what never happened.
  std::int64_t sentNs = 0;
  std::int64_t acceptedNs = 0;

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Settle();
        break;
      case Event::Kind::Joined:
        acceptedNs = NowNs();
        Answer(run_.accepted);
        break;
      case Event::Kind::Refused:
        Answer(run_.refused);
        break;
      default:
        break;
    }
  }

  void OnLost() override {
    Answer(run_.lost);
    Settle();
  }

 private:
  void Begin() {
    begun_ = true;
    Connect();
  }

  void Answer(std::atomic<int>& count) {
    if (answered_) return;
    answered_ = true;
    ++count;
  }

  Run& run_;
  const std::string user_;
  bool begun_ = false;
  bool answered_ = false;
};

// Logged in before the storm; during it, polls and times each round trip.
class Prober final : public Client {
 public:
  Prober(Worker& worker, Run& run) : Client(worker, Target::Ours), run_(run) {}

  void Start() override {
    if (run_.phase.load() != Phase::Refusals) Begin();
  }

  void OnWake() override {
    const Phase phase = run_.phase.load();
    if (phase == Phase::Setup && !begun_) Begin();
    if (phase == Phase::Storm) PollIfDue();
  }

  void OnTimer() override { PollIfDue(); }

  // Read once the crew has stopped.
  std::vector<std::int64_t> roundTrips;

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        ChatCodec::Login(Out(), kProbeUser, PasswordOf(kProbeUser));
        PollNow();
        break;
      case Event::Kind::Joined:
        run_.probeIn = true;
        Settle();
        break;
      case Event::Kind::Refused:
        Settle();
        break;
      case Event::Kind::AnswerEnd:
        polling_ = false;
        if (inStorm_) roundTrips.push_back(NowNs() - pollSentNs_);
        if (run_.phase.load() == Phase::Storm) Home().At(*this, std::max(NowNs(), pollSentNs_ + kProbeNs));
        break;
      default:
        break;
    }
  }

  void OnLost() override {
    run_.probeLost = true;
    Settle();
  }

 private:
  void Begin() {
    begun_ = true;
    Connect();
  }

  void PollIfDue() {
    if (run_.phase.load() == Phase::Storm && Connected() && !polling_) PollNow();
  }

  void PollNow() {
    polling_ = true;
    inStorm_ = run_.phase.load() == Phase::Storm;
    Wire().Poll(Out());
    pollSentNs_ = NowNs();
    Flush();
  }

  Run& run_;
  std::int64_t pollSentNs_ = 0;
  bool begun_ = false;
  bool polling_ = false;
  bool inStorm_ = false;
};

// The refusals, one after another on one connection, which stays after
// each LoginFailed.
class Asker final : public Client {
 public:
  Asker(Worker& worker, Run& run, int attemptsEach)
      : Client(worker, Target::Ours), run_(run), attempts_(2 * attemptsEach) {}

  void Start() override { Connect(); }
  // A wrong login was let in; the next attempt needs a connection that is not.
  void OnDeferred() override { Connect(); }

  // Read once the crew has stopped.
  std::vector<std::int64_t> knownNs;
  std::vector<std::int64_t> unknownNs;
  int wronglyAccepted = 0;

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Settle();
        Next();
        break;
      case Event::Kind::Refused:
        (knownNow_ ? knownNs : unknownNs).push_back(NowNs() - sentNs_);
        break;
      case Event::Kind::Joined:
        ++wronglyAccepted;
        reconnect_ = true;
        break;
      case Event::Kind::AnswerEnd:
        if (reconnect_) {
          reconnect_ = false;
          // Not from within the read of the old connection.
          Home().Defer(*this);
        } else {
          Next();
        }
        break;
      default:
        break;
    }
  }

  // Gives up; the sample counts tell.
  void OnLost() override {
    Settle();
    run_.refusalsOver = true;
  }

 private:
  void Next() {
    if (attempt_ == attempts_) {
      Disconnect();
      run_.refusalsOver = true;
      return;
    }
    knownNow_ = attempt_ % 2 == 0;
    // The unknown IDs get a password of the same form, so that only the
    // account's absence differs.
    const std::string user = knownNow_ ? std::string(kKnownUser) : NameOf('x', attempt_ / 2);
    ChatCodec::Login(Out(), user, knownNow_ ? "not-" + PasswordOf(user) : PasswordOf(user));
    Wire().Poll(Out());
    ++attempt_;
    sentNs_ = NowNs();
    Flush();
  }

  Run& run_;
  const int attempts_;
  int attempt_ = 0;
  std::int64_t sentNs_ = 0;
  bool knownNow_ = false;
  bool reconnect_ = false;
};

double Ms(std::int64_t ns) { return static_cast<double>(ns) / kNsPerMs; }

}  // namespace

Report RunLoginsWithAccounts(const Options& o) {
  const int users = o.connections;
  Run run;
  ProcWatch server(o.pid);
  Crew crew(o, o.connectWindow);
  std::vector<const Stormer*> stormers;
  for (int i = 0; i < users; ++i) stormers.push_back(&crew.Add<Stormer>(run, i));
  const Prober& probe = crew.AddAlone<Prober>(run);
  const Asker& asker = crew.AddAlone<Asker>(run, o.refusals);

  crew.Start();
  const bool refusalsDone = crew.WaitFor([&] { return run.refusalsOver.load(); }, o.timeout);

  run.phase = Phase::Setup;
  crew.WakeAll();
  // The C users, the probe and the asker.
  const bool setupDone = crew.WaitFor([&] { return crew.Settled() >= users + 2; }, o.timeout);
  if (!run.probeIn)
    throw std::runtime_error("the probe " + std::string(kProbeUser) + " was not let in: is it in the accounts file, " +
                             "with the password " + PasswordOf(kProbeUser) + "?");

  const double cpuBefore = server.CpuSeconds();
  run.phase = Phase::Storm;
  crew.WakeAll();
  const bool stormDone = crew.WaitFor([&] { return run.Answered() >= users; }, o.timeout);
  const double cpu = server.CpuSeconds() - cpuBefore;
  run.phase = Phase::Done;
  crew.Stop();

  std::int64_t firstSentNs = 0;
  std::int64_t lastAcceptedNs = 0;
  std::vector<std::int64_t> verify;
  for (const Stormer* user : stormers) {
    if (user->sentNs != 0 && (firstSentNs == 0 || user->sentNs < firstSentNs)) firstSentNs = user->sentNs;
    if (user->acceptedNs == 0) continue;
    verify.push_back(user->acceptedNs - user->sentNs);
    lastAcceptedNs = std::max(lastAcceptedNs, user->acceptedNs);
  }
  const double stormSeconds =
      lastAcceptedNs > firstSentNs ? static_cast<double>(lastAcceptedNs - firstSentNs) / kNsPerSecond : 0.0;
  const int accepted = run.accepted.load();
  const std::int64_t knownP50 = NearestRank(asker.knownNs, 0.50);
  const std::int64_t unknownP50 = NearestRank(asker.unknownNs, 0.50);
  const auto asked = static_cast<std::size_t>(o.refusals);
  const bool complete = refusalsDone && setupDone && stormDone && accepted == users && !run.probeLost &&
                        asker.knownNs.size() == asked && asker.unknownNs.size() == asked &&
                        asker.wronglyAccepted == 0;

  Report report(o.shape, o.target);
  report.Add("C", users).Add("R", o.refusals).Add("complete", complete ? 1 : 0);
  report.Add("accepted", accepted).Add("refused", run.refused.load()).Add("lost", run.lost.load());
  report.Add("storm_s", stormSeconds).Add("logins_per_s", stormSeconds > 0 ? accepted / stormSeconds : 0.0);
  report.Add("verify_p50_ms", Ms(NearestRank(verify, 0.50))).Add("verify_p99_ms", Ms(NearestRank(verify, 0.99)));
  report.Add("verify_max_ms", Ms(NearestRank(verify, 1.0)));
  report.Add("server_cpu_s", cpu).Add("cpu_ms_per_login", accepted > 0 ? cpu * 1e3 / accepted : 0.0);
  report.Add("probe_polls", probe.roundTrips.size()).Add("probe_lost", run.probeLost ? 1 : 0);
  report.Add("probe_p50_ms", Ms(NearestRank(probe.roundTrips, 0.50)));
  report.Add("probe_p99_ms", Ms(NearestRank(probe.roundTrips, 0.99)));
  report.Add("probe_max_ms", Ms(NearestRank(probe.roundTrips, 1.0)));
  report.Add("refusals_known", asker.knownNs.size()).Add("refusals_unknown", asker.unknownNs.size());
  report.Add("wrongly_accepted", asker.wronglyAccepted);
  report.Add("refused_known_p50_ms", Ms(knownP50)).Add("refused_known_p90_ms", Ms(NearestRank(asker.knownNs, 0.90)));
  report.Add("refused_unknown_p50_ms", Ms(unknownP50));
  report.Add("refused_unknown_p90_ms", Ms(NearestRank(asker.unknownNs, 0.90)));
  report.Add("refusal_ratio", knownP50 > 0 ? static_cast<double>(unknownP50) / static_cast<double>(knownP50) : 0.0);
  return report;
}
