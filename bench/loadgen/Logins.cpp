// logins: L users log in one after another, each starting when the one
// before it is in, while every user already in polls once a second. On our
// server every login queues a UserIn for each user already in; on Redis a
// login is a PUBLISH of the same notice on a shared channel, followed by a
// SUBSCRIBE to it, so the notice traffic is the same L(L-1)/2 deliveries.
#include <atomic>
#include <string>

#include "Client.h"
#include "Clock.h"
#include "Crew.h"
#include "Names.h"
#include "ProcWatch.h"
#include "Shapes.h"
#include "Tally.h"
#include "Worker.h"

namespace {

constexpr std::int64_t kPollNs = 1 * kNsPerSecond;

struct Run : Tally {
  std::atomic<std::int64_t> lastJoinNs{0};
};

class Newcomer final : public Client {
 public:
  Newcomer(Worker& worker, Run& run, Target target, int index)
      : Client(worker, target), run_(run), user_(NameOf('n', index)), first_(index == 0) {}

  // The user after this one; it begins when this one is in.
  void Precede(Newcomer& next) { next_ = &next; }
  // From any thread: this user's turn has come.
  void Turn() { Home().WakeClient(*this); }

  void Start() override {
    if (first_) Begin();
  }

  void OnWake() override {
    if (!begun_) Begin();
  }

  void OnTimer() override {
    if (!Connected()) return;
    if (!polling_) PollNow();
    Home().At(*this, NowNs() + kPollNs);
  }

 protected:
  void OnEvent(const Event& event) override {
    switch (event.kind) {
      case Event::Kind::Greeting:
        Wire().Announce(Out(), user_);
        if (Wire().NeedsPoll()) PollNow();
        Flush();
        break;
      case Event::Kind::Joined:
        run_.lastJoinNs = NowNs();
        ++run_.joined;
        PassTurn();
        if (Wire().NeedsPoll()) Home().At(*this, NowNs() + kPollNs);
        break;
      case Event::Kind::Notice:
        notices_.Count();
        break;
      case Event::Kind::AnswerEnd:
        polling_ = false;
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
    PassTurn();
  }

 private:
  void Begin() {
    begun_ = true;
    Connect();
  }

  void PassTurn() {
    if (next_ && !passed_) next_->Turn();
    passed_ = true;
  }

  void PollNow() {
    polling_ = true;
    Wire().Poll(Out());
    Flush();
  }

  Run& run_;
  const std::string user_;
  const bool first_;
  Newcomer* next_ = nullptr;
  NoticeCount notices_;
  bool begun_ = false;
  bool passed_ = false;
  bool polling_ = false;
};

}  // namespace

Report RunLogins(const Options& o) {
  Run run;
  ProcWatch server(o.pid);
  // Each login starts when the one before it is done; the users live on
  // several threads so that reading the notices never holds the next one up.
  Crew crew(o, 0);
  Newcomer* previous = nullptr;
  for (int i = 0; i < o.logins; ++i) {
    Newcomer& user = crew.Add<Newcomer>(run, o.target, i);
    if (previous) previous->Precede(user);
    previous = &user;
  }

  const std::int64_t baseKb = server.RssKb();
  const double cpuBefore = server.CpuSeconds();
  const std::int64_t start = NowNs();
  crew.Start();
  bool complete = crew.WaitFor([&] { return run.joined + run.lost >= o.logins; }, o.timeout);
  const std::uint64_t expected = LoginNotices(o.logins);
  complete = complete && crew.WaitFor([&] { return run.notices >= expected || run.lost > 0; }, o.timeout);
  const std::int64_t end = NowNs();
  const double cpu = server.CpuSeconds() - cpuBefore;
  const std::int64_t peakKb = server.PeakRssKb();
  const std::int64_t finalKb = server.RssKb();
  crew.Stop();

  const double loginSeconds = static_cast<double>(run.lastJoinNs.load() - start) / kNsPerSecond;
  // OkLogin on our server, the SUBSCRIBE confirmation on Redis: one per user.
  const std::uint64_t delivered = run.notices.load() + static_cast<std::uint64_t>(run.joined.load());
  Report report(o.shape, o.target);
  report.Add("L", o.logins).Add("complete", complete && run.lost == 0 ? 1 : 0);
  report.Add("joined", run.joined.load()).Add("lost", run.lost.load());
  report.Add("login_s", loginSeconds).Add("logins_per_s", loginSeconds > 0 ? o.logins / loginSeconds : 0.0);
  report.Add("notices", run.notices.load()).Add("notices_expected", expected);
  report.Add("seconds", static_cast<double>(end - start) / kNsPerSecond).Add("server_cpu_s", cpu);
  report.Add("cpu_ns_per_notice", delivered > 0 ? cpu * 1e9 / static_cast<double>(delivered) : 0.0);
  report.Add("rss_base_kb", baseKb).Add("rss_peak_kb", peakKb).Add("rss_final_kb", finalKb);
  report.Add("peak_growth_kb", peakKb - baseKb);
  return report;
}
