// What a WebSocket user sends that makes no packet (pings, pongs, empty
// fragments) is paid for from its allowance as packets of its size are: in
// debt it is not read until it has paid, and one that keeps flooding is
// closed, while the other users are served. Most cases run on the test's
// clock, so that the allowance refills only when the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using support::LoopbackClient;

// An allowance that a few hundred frames use up.
TServerLimits SmallAllowance() {
  TServerLimits limits;
  limits.senderBytesPerSecond = 64 * 1024;
  limits.senderBurstBytes = 16 * 1024;
  return limits;
}

constexpr std::uint8_t kFin = ClientFrames::kFin;

// The whole frames that have come to client, taken from what it received.
std::vector<webwire::Frame> TakeFrames(LoopbackClient& client) {
  std::vector<webwire::Frame> frames;
  client.Available();
  while (std::optional<webwire::Frame> frame = webwire::FirstFrame(client.Received())) {
    client.Take(frame->size);
    frames.push_back(std::move(*frame));
  }
  return frames;
}

bool HasText(const std::vector<webwire::Frame>& frames, std::string_view payload) {
  for (const webwire::Frame& frame : frames)
    if (frame.opcode == webwire::kText && frame.payload == payload) return true;
  return false;
}

class WebSocketPacing : public ::testing::Test {
 protected:
  WebSocketPacing() {
    server_.Packets().SetLimits(SmallAllowance());
    server_.OpenWebListener();
  }

  // Declared first: the server's clock starts on it.
  support::FakeTick tick_{1000000};
  ChatServer server_;
};

// A flood of frames that make no packet, in one write, and a message behind
// it that relays to the sender itself. start opens what the frames go
// into; end ends it around the message's text.
struct FloodCase {
  const char* name;
  std::string start;
  std::string frame;
  std::string (*end)(const std::string& text);
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FramesWithoutPackets : public WebSocketPacing, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FramesWithoutPackets, PutTheSenderInDebtUntilItHasPaid) {
  const FloodCase& c = GetParam();
  LoopbackClient web = server_.ConnectWeb("flooder");
  LoopbackClient tcp = server_.ConnectAs("tcp");
  ASSERT_EQ(server_.ReadFrames(web, 1).size(), 1u);  // the TCP user's UserIn
  const std::uint64_t pausesBefore = server_.Packets().ThrottledPauses();
  constexpr int kFrames = 1000;
  const TServerLimits limits = server_.Packets().Limits();
  ASSERT_GT(kFrames * (c.frame.size() + limits.packetCost), 2 * limits.senderBurstBytes);
  const std::string relay = "SendTo=UserID\r\nSendTo.UserID=flooder\r\nText=behind the flood\r\n";
  std::string flood = c.start;
  for (int i = 0; i < kFrames; ++i) flood += c.frame;
  web.Send(flood + c.end(relay));

  // In debt, the sender is paused, and the message behind the flood waits
  // for as long as the clock stands still; the TCP user is served meanwhile.
  ASSERT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    web.FlushOutput();
    return server_.Packets().ThrottledPauses() > pausesBefore;
  })) << "the flood cost the sender nothing";
  support::PumpFor(server_.Loop(), 200ms);
  const std::string served = Packet({"SendTo=UserID", "SendTo.UserID=tcp", "Text=served"});
  EXPECT_EQ(server_.Exchange(tcp, served + kPoll), served + "\a");
  EXPECT_FALSE(HasText(TakeFrames(web), relay)) << "the sender was read while in debt";

  // Once the clock has moved on far enough, the rest is read and handled.
  std::vector<webwire::Frame> frames;
  EXPECT_TRUE(support::PumpUntil(server_.Loop(), [&] {
    tick_.Advance(50);
    for (webwire::Frame& frame : TakeFrames(web)) frames.push_back(std::move(frame));
    return HasText(frames, relay);
  })) << "the sender was not read again once it had paid";
  EXPECT_EQ(web.Ending(), LoopbackClient::End::Open);
}

std::string Message(const std::string& text) { return ClientFrames::Text(text); }
std::string LastFragment(const std::string& text) { return ClientFrames::Frame(kFin | 0x0, text); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, FramesWithoutPackets,
    ::testing::Values(FloodCase{"Pings", "", ClientFrames::Ping(""), Message},
                      FloodCase{"PingsWithPayloads", "", ClientFrames::Ping(std::string(125, 'p')), Message},
                      FloodCase{"Pongs", "", ClientFrames::Frame(kFin | 0xA, ""), Message},
                      // Empty fragments never grow their message, so its
                      // size cap never meets them.
                      FloodCase{"EmptyFragments", ClientFrames::Frame(0x1, ""), ClientFrames::Frame(0x0, ""),
                                LastFragment}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// A client that pings now and then, within its allowance, is never paused.
TEST_F(WebSocketPacing, AFewPingsAreAnsweredWithoutAPause) {
  LoopbackClient web = server_.ConnectWeb("pinger");
  const std::uint64_t pausesBefore = server_.Packets().ThrottledPauses();
  for (int i = 0; i < 50; ++i) {
    const std::string payload = std::to_string(i);
    web.Send(ClientFrames::Ping(payload));
    const std::vector<webwire::Frame> pong = server_.ReadFrames(web, 1);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].opcode, webwire::kPong);
    EXPECT_EQ(pong[0].payload, payload);
  }
  const std::string relay = "SendTo=UserID\r\nSendTo.UserID=pinger\r\nText=after the pings\r\n";
  web.Send(ClientFrames::Text(relay));
  const std::vector<webwire::Frame> echoed = server_.ReadFrames(web, 1);
  EXPECT_TRUE(HasText(echoed, relay));
  EXPECT_EQ(server_.Packets().ThrottledPauses(), pausesBefore);
}

// A client that sends nothing but pings, and never lets its allowance
// refill, is closed once it has been throttled for maxThrottledMs: 1008, and
// its departure is news for the others. On the real clock, since the pause
// timer keeps it.
TEST(WebSocketFlood, APingerThrottledWithoutABreakIsClosed) {
  ChatServer server;
  TServerLimits limits = SmallAllowance();
  limits.senderBytesPerSecond = 1 << 20;
  limits.maxThrottledMs = 400;
  server.Packets().SetLimits(limits);
  server.OpenWebListener();
  LoopbackClient web = server.ConnectWeb("pinger");
  LoopbackClient tcp = server.ConnectAs("tcp");
  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += ClientFrames::Ping("");

  const auto started = std::chrono::steady_clock::now();
  std::optional<webwire::Frame> close;
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    if (web.UnsentBytes() < pings.size()) web.Send(pings);
    web.FlushOutput();
    for (webwire::Frame& frame : TakeFrames(web))
      if (frame.opcode == webwire::kClose) close = std::move(frame);
    return close.has_value() || web.Ending() != LoopbackClient::End::Open;
  }, 60s)) << "the pinger was never closed";
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(webwire::CloseCode(close->payload), 1008);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limits.maxThrottledMs));
  EXPECT_EQ(server.Exchange(tcp, kPoll), chatwire::UserOut("pinger") + "\a");
}

}  // namespace
