// Every way a connection closes leaves one log line that names its cause,
// and one count under that cause in the metrics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Tick.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/chat/MetricsValue.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"
#include "tests/tls/TestCertificate.h"
#include "tests/tls/TlsTestClient.h"
#include "tests/web/ClientFrames.h"
#include "text/StringList.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;

// Where the victim connects: the chat port, the web listener (a
// WebSocket user) or the TLS twin of the chat port.
enum class Via { Chat, Web, Tls };

// What a case needs besides the victim: the server, and a place for the
// clients it adds, which live until the case is checked.
struct Scene {
  ChatServer& server;
  // The victim of a chat or web case, or of a TLS one.
  LoopbackClient* victim;
  TTlsTestClient* tlsVictim;
  std::vector<LoopbackClient>& others;
};

struct CauseCase {
  const char* name;   // the cause as the log line gives it
  const char* label;  // and as the metrics label it
  TServerLimits limits;
  std::function<void(Scene&)> provoke;
  // The victim's socket: a small receive window fills up at once.
  LoopbackClient::Options victim = {};
  Via via = Via::Chat;
  // Tells cases of one cause apart in the test's name.
  const char* variant = "";
  // A line that says more of the cause, besides the close's: its start and
  // its end, around a '*' for what varies.
  const char* told = nullptr;
};

void PrintTo(const CauseCase& c, std::ostream* out) {
  *out << c.name;
  if (*c.variant) *out << " (" << c.variant << ")";
}

// Whether line is pattern, the '*' in it standing for any text.
bool Matches(std::string_view line, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return line == pattern;
  const std::string_view start = pattern.substr(0, star);
  const std::string_view end = pattern.substr(star + 1);
  return line.size() >= start.size() + end.size() && line.starts_with(start) && line.ends_with(end);
}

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

// A command handler that fails on a packet of its own.
void FailOnCodeExplode(Scene& s) {
  auto dispatch = s.server.Packets().OnReceivePacket;
  s.server.Packets().OnReceivePacket = [dispatch](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                                  TEasySocketInfo& info, TStringList& packet) {
    if (packet.Values("Code") == "Explode") throw std::runtime_error("the handler broke");
    dispatch(sender, socket, info, packet);
  };
}

// A WebSocket case: the victim sends these frames.
std::function<void(Scene&)> Frames(std::string frames) {
  return [frames](Scene& s) { s.victim->Send(frames); };
}

const CauseCase kCases[] = {
    {"logout", "logout", ChatServer::WithoutPacing(),
     [](Scene& s) { s.victim->Send(Packet({"Code=Logout"})); }},
    {"displaced", "displaced", ChatServer::WithoutPacing(),
     [](Scene& s) { s.others.push_back(s.server.ConnectAs("victim")); }},
    {"idle", "idle", ChatServer::WithoutPacing(),
     [](Scene& s) {
       support::FakeTick tick(Tick::Now());
       tick.Advance(30000);
       s.server.Main().TimerTimer(*s.server.Main().Timer);
       s.server.Loop().EndTurn();
     }},
    {"peer close", "peer_close", ChatServer::WithoutPacing(), [](Scene& s) { s.victim->Close(); }},
    {"reset", "reset", ChatServer::WithoutPacing(), [](Scene& s) { s.victim->Reset(); }},
    {"receive cap", "receive_cap", Limits([](TServerLimits& l) { l.maxRecvBuffer = 4096; }),
     [](Scene& s) { s.victim->Send(std::string(8192, 'x')); }},
    {"queue cap", "queue_cap", Limits([](TServerLimits& l) { l.maxSendBuffer = 256 * 1024; }),
     [](Scene& s) { FillVictimsQueue(s, 512 * 1024); }},
    {"output cap", "output_cap", Limits([](TServerLimits& l) { l.maxUnsentOutput = 4096; }),
     [](Scene& s) {
       FillVictimsQueue(s, 2 << 20);
       // The answer of 2 MiB to a client that reads none of it, through
       // small socket buffers at both ends.
       const int small = 16 * 1024;
       setsockopt(s.server.Packets().Clients(0)->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
       s.victim->Send(kPoll);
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
       s.victim->Send(flood);
     }},
    {"shutdown", "shutdown", ChatServer::WithoutPacing(),
     [](Scene& s) { s.server.Main().FormDestroy(); }},
    {"server error", "server_error", ChatServer::WithoutPacing(),
     [](Scene& s) {
       FailOnCodeExplode(s);
       s.victim->Send(Packet({"Code=Explode"}));
     },
     {}, Via::Chat, "", "error: failure serving 127.0.0.1:*, closed: the handler broke"},
    {"protocol error", "protocol_error", ChatServer::WithoutPacing(),
     Frames(ClientFrames::Frame(ClientFrames::kFin | 0x1, "Code=AskUserList", false)), {}, Via::Web,
     "UnmaskedFrame"},
    {"protocol error", "protocol_error", ChatServer::WithoutPacing(),
     Frames(ClientFrames::Frame(ClientFrames::kFin | 0x3, "x")), {}, Via::Web, "UnknownOpcode"},
    {"protocol error", "protocol_error", ChatServer::WithoutPacing(), Frames(ClientFrames::Text("Text=\xC3\x28")),
     {}, Via::Web, "BadUtf8"},
    {"receive cap", "receive_cap", Limits([](TServerLimits& l) { l.maxRecvBuffer = 4096; }),
     Frames(ClientFrames::Text(std::string(8192, 'x'))), {}, Via::Web, "Message"},
    // Renegotiation is off; the attempt is the peer's fault, not a reset.
    {"protocol error", "protocol_error", ChatServer::WithoutPacing(),
     [](Scene& s) {
       ASSERT_EQ(SSL_renegotiate(s.tlsVictim->Ssl()), 1);
       EXPECT_EQ(s.tlsVictim->Handshake(), 0);  // the new ClientHello is out
     },
     {}, Via::Tls, "TlsRenegotiation"},
};

// A TLS client of the chat port's TLS twin, logged in as victim.
std::unique_ptr<TTlsTestClient> ConnectTls(ChatServer& server, const std::string& caFile) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(*server.Main().TlsPort()));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // TLS 1.3 has no renegotiation to ask for.
  auto client = std::make_unique<TTlsTestClient>(fd, caFile, TLS1_2_VERSION);
  EXPECT_TRUE(support::PumpUntil(server.Loop(), [&] { return client->Handshake() != 0; }));
  EXPECT_EQ(client->Write(chatwire::Login("victim") + kPoll), static_cast<int>(chatwire::Login("victim").size() + 1));
  EXPECT_TRUE(support::PumpUntil(server.Loop(), [&] {
    client->ReadAvailable();
    return client->received.ends_with(chatwire::OkLogin("victim") + chatwire::kEnd);
  })) << "not logged in: " << testing::PrintToString(client->received);
  return client;
}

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
  TTestCertificate certificate;
  if (c.via == Via::Web) server.OpenWebListener();
  if (c.via == Via::Tls) {
    server.Main().FormDestroy();
    server.Main().SetTlsListeners(0, std::nullopt,
                                  std::make_shared<TTlsContext>(certificate.CertFile(), certificate.KeyFile()));
    server.Main().FormCreate();
  }
  server.Main().Timer->SetEnabled(false);  // the idle case gives its own tick
  server.Packets().SetLimits(c.limits);
  std::optional<LoopbackClient> victim;
  std::unique_ptr<TTlsTestClient> tlsVictim;
  if (c.via == Via::Chat) victim.emplace(server.ConnectAs("victim", c.victim));
  if (c.via == Via::Web) victim.emplace(server.ConnectWeb("victim", c.victim));
  if (c.via == Via::Tls) tlsVictim = ConnectTls(server, certificate.CertFile());
  std::vector<LoopbackClient> others;
  others.reserve(2);
  Scene scene{server, victim ? &*victim : nullptr, tlsVictim.get(), others};

  c.provoke(scene);
  // Until the victim's connection is gone and the others' stay.
  PumpWhile(scene, [&] {
    if (victim) victim->FlushOutput();
    if (tlsVictim) tlsVictim->ReadAvailable();
  }, [&] { return server.Packets().ClientCount() == static_cast<int>(others.size()); });

  if (std::string(c.label) == "shutdown")
    EXPECT_TRUE(Logged("info: shutdown: closing 1 connection, 1 user logged in")) << testing::PrintToString(lines_);
  else
    EXPECT_TRUE(Logged(std::string("info: close: victim (") + c.name + ")")) << testing::PrintToString(lines_);
  if (c.told) {
    EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return Matches(line, c.told); }))
        << testing::PrintToString(lines_);
  }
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
  return name + info.param.variant;
});

}  // namespace
