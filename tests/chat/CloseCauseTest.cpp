// Every way a connection closes leaves one log line that names its cause,
// and one count under that cause in the metrics.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Tick.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/MetricsValue.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;

// What a case needs besides the victim: the server, and a place for the
// clients it adds, which live until the case is checked.
struct Scene {
  ChatServer& server;
  LoopbackClient& victim;
  std::vector<LoopbackClient>& others;
};

struct CauseCase {
  const char* name;   // the cause as the log line gives it
  const char* label;  // and as the metrics label it
  TServerLimits limits;
  std::function<void(Scene&)> provoke;
  // The victim's socket: a small receive window fills up at once.
  LoopbackClient::Options victim = {};
};

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.name; }

void PumpWhile(Scene& scene, const std::function<void()>& step, const std::function<bool()>& done) {
  ASSERT_TRUE(support::PumpUntil(scene.server.Loop(), [&] {
    step();
    return done();
  }, 60s));
}

// Relays from another user, until the victim has bytes of them queued or
// is gone. The sender polls after each, so that its own queue stays empty.
void FillVictimsQueue(Scene& scene, std::size_t bytes) {
  LoopbackClient& sender = scene.others.emplace_back(scene.server.ConnectAs("sender"));
  const std::string packet = Packet({"SendTo=Other", "D=" + std::string(16 * 1024, 'x')}) + kPoll;
  std::string flood;
  for (std::size_t queued = 0; queued < bytes; queued += packet.size()) flood += packet;
  sender.Send(flood);
  PumpWhile(scene, [&] {
    sender.FlushOutput();
    sender.Take(sender.Available());
  }, [&] {
    const TEasySocketInfo* victim = scene.server.Packets().FindUser("victim");
    return !victim || victim->QueuedSize() >= bytes;
  });
}

TServerLimits Limits(const std::function<void(TServerLimits&)>& change) {
  TServerLimits limits = ChatServer::WithoutPacing();
  change(limits);
  return limits;
}

const CauseCase kCases[] = {
    {"logout", "logout", ChatServer::WithoutPacing(),
     [](Scene& s) { s.victim.Send(Packet({"Code=Logout"})); }},
    {"displaced", "displaced", ChatServer::WithoutPacing(),
     [](Scene& s) { s.others.push_back(s.server.ConnectAs("victim")); }},
    {"idle", "idle", ChatServer::WithoutPacing(),
     [](Scene& s) {
       support::FakeTick tick(Tick::Now());
       tick.Advance(30000);
       s.server.Main().TimerTimer(*s.server.Main().Timer);
       s.server.Loop().EndTurn();
     }},
    {"peer close", "peer_close", ChatServer::WithoutPacing(), [](Scene& s) { s.victim.Close(); }},
    {"reset", "reset", ChatServer::WithoutPacing(), [](Scene& s) { s.victim.Reset(); }},
    {"receive cap", "receive_cap", Limits([](TServerLimits& l) { l.maxRecvBuffer = 4096; }),
     [](Scene& s) { s.victim.Send(std::string(8192, 'x')); }},
    {"queue cap", "queue_cap", Limits([](TServerLimits& l) { l.maxSendBuffer = 256 * 1024; }),
     [](Scene& s) { FillVictimsQueue(s, 512 * 1024); }},
    {"output cap", "output_cap", Limits([](TServerLimits& l) { l.maxUnsentOutput = 4096; }),
     [](Scene& s) {
       FillVictimsQueue(s, 2 << 20);
       // The answer of 2 MiB to a client that reads none of it, through
       // small socket buffers at both ends.
       const int small = 16 * 1024;
       setsockopt(s.server.Packets().Clients(0)->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
       s.victim.Send(kPoll);
     },
     {.receiveBuffer = 4096}},
    {"throttled sender", "throttled_sender",
     Limits([](TServerLimits& l) {
       l.senderBytesPerSecond = 256 * 1024;
       l.senderBurstBytes = 64 * 1024;
       l.maxThrottledMs = 400;
     }),
     [](Scene& s) {
       const std::string packet = Packet({"SendTo=Other", "D=" + std::string(8 * 1024, 'x')});
       std::string flood;
       for (int i = 0; i < 200; ++i) flood += packet;
       s.victim.Send(flood);
     }},
    {"shutdown", "shutdown", ChatServer::WithoutPacing(),
     [](Scene& s) { s.server.Main().FormDestroy(); }},
};

class CloseCause : public testing::TestWithParam<CauseCase> {
 protected:
  CloseCause() {
    Log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    Log::SetLevel(Log::Level::Info);
  }
  ~CloseCause() override {
    Log::SetSink(nullptr);
    Log::SetLevel(Log::Level::Info);
  }

  bool Logged(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  std::vector<std::string> lines_;
};

TEST_P(CloseCause, IsLoggedAndCounted) {
  const CauseCase& c = GetParam();
  ChatServer server;
  server.Main().Timer->SetEnabled(false);  // the idle case gives its own tick
  server.Packets().SetLimits(c.limits);
  LoopbackClient victim = server.ConnectAs("victim", c.victim);
  std::vector<LoopbackClient> others;
  others.reserve(2);
  Scene scene{server, victim, others};

  c.provoke(scene);
  // Until the victim's connection is gone and the others' stay.
  PumpWhile(scene, [&] { victim.FlushOutput(); },
            [&] { return server.Packets().ClientCount() == static_cast<int>(others.size()); });

  if (std::string(c.label) == "shutdown")
    EXPECT_TRUE(Logged("info: shutdown: closing 1 connection, 1 user logged in")) << testing::PrintToString(lines_);
  else
    EXPECT_TRUE(Logged(std::string("info: close: victim (") + c.name + ")")) << testing::PrintToString(lines_);
  const std::string metrics = server.Main().MetricsText();
  for (std::size_t cause = 0; cause < kCloseCauseCount; ++cause) {
    std::string label = CloseCauseName(static_cast<TCloseCause>(cause));
    std::replace(label.begin(), label.end(), ' ', '_');
    EXPECT_EQ(MetricsValue(metrics, "chat_relay_connections_closed_total{cause=\"" + label + "\"}"),
              label == c.label ? 1.0 : 0.0)
        << label;
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, CloseCause, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.label;
  name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
  return name;
});

}  // namespace
