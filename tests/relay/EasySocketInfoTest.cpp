#include "relay/EasySocketInfo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/relay/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::LoopbackClient;

// In the byte strings below, \a is the terminator 0x07.

// Packet cutting: each step is one ExtractPacket call and what it leaves.

struct Extraction {
  bool found;
  std::string packet;
  std::string left;
};

struct ExtractCase {
  const char* name;
  std::string buffer;
  std::vector<Extraction> steps;
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class ExtractPacket : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractPacket, CutsAtTheFirstTerminator) {
  TEasySocketInfo info(nullptr);
  info.AppendReceived(GetParam().buffer);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Extraction& step = GetParam().steps[i];
    std::string_view packet = "stale";
    EXPECT_EQ(info.ExtractPacket(packet), step.found) << "call " << i + 1;
    EXPECT_EQ(packet, step.packet) << "call " << i + 1;
    EXPECT_EQ(info.RecvBuffer(), step.left) << "call " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractPacket,
    testing::Values(
        ExtractCase{"PacketEmptyPacketTail",
                    "AB\a\aC",
                    {{true, "AB", "\aC"}, {true, "", "C"}, {false, "", "C"}, {false, "", "C"}}},
        ExtractCase{"EmptyBuffer", "", {{false, "", ""}}},
        ExtractCase{"NoTerminator", "ABC", {{false, "", "ABC"}}},
        ExtractCase{"NulInside", "A\0B\a"s, {{true, "A\0B"s, ""}, {false, "", ""}}},
        ExtractCase{"NulOnly", "\0\a\0"s, {{true, "\0"s, "\0"s}, {false, "", "\0"s}}},
        ExtractCase{"TerminatorOnly", "\a", {{true, "", ""}, {false, "", ""}}},
        ExtractCase{"HighBytes", "\xff\xfe\a", {{true, "\xff\xfe", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EasySocketInfoTest, ReceivedBytesJoinAcrossAppends) {
  TEasySocketInfo info(nullptr);
  info.AppendReceived("AB");
  info.AppendReceived("");
  std::string_view packet;
  EXPECT_FALSE(info.ExtractPacket(packet));
  info.AppendReceived("C\aD");
  EXPECT_TRUE(info.ExtractPacket(packet));
  EXPECT_EQ(packet, "ABC");
  EXPECT_EQ(info.RecvBuffer(), "D");
}

struct QueueCase {
  const char* name;
  std::vector<std::string> texts;
  std::string queue;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueText : public testing::TestWithParam<QueueCase> {};

TEST_P(QueueText, AppendsEachTextAndOneTerminator) {
  TEasySocketInfo info(nullptr);
  for (const auto& text : GetParam().texts) info.QueueText(text);
  EXPECT_EQ(info.QueuedText(), GetParam().queue);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueText,
                         testing::Values(QueueCase{"TwoTexts", {"X", "Y"}, "X\aY\a"},
                                         QueueCase{"EmptyText", {""}, "\a"},
                                         QueueCase{"TerminatorInsideIsKept", {"a\ab"}, "a\ab\a"},
                                         QueueCase{"NulKept", {"\0"s}, "\0\a"s},
                                         QueueCase{"LinesKept", {"Code=OkLogin\r\n"}, "Code=OkLogin\r\n\a"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EasySocketInfoTest, UserTextDescribesTheUser) {
  TEasySocketInfo info(nullptr);
  EXPECT_EQ(info.UserText(), "UserID=\r\nUserName=");
  EXPECT_EQ(info.UserText().size(), 18u);
  info.SetUserID("alice");
  EXPECT_EQ(info.UserText(), "UserID=alice\r\nUserName=");
  EXPECT_EQ(info.UserText().size(), 23u);
}

TEST(EasySocketInfoTest, StartsAtTheCurrentTickEmptyAndLoggedOut) {
  support::FakeTick tick(4242);
  TEasySocketInfo info(nullptr);
  EXPECT_EQ(info.LastTime, 4242u);
  EXPECT_EQ(info.Socket, nullptr);
  EXPECT_EQ(info.QueuedText(), "");
  EXPECT_EQ(info.RecvBuffer(), "");
  EXPECT_EQ(info.UserID(), "");
  EXPECT_EQ(info.UserName, "");
  EXPECT_FALSE(info.LoggedIn());
  tick.Set(5000);
  info.Touch();
  EXPECT_EQ(info.LastTime, 5000u);
}

// The record on a real connection: flushing and the idle rule.

using EasySocketInfoConnection = ServerFixture;

TEST_F(EasySocketInfoConnection, FlushSendsTheWholeQueueOnce) {
  LoopbackClient client = Connect();
  TEasySocketInfo& info = NewestInfo();
  info.QueueText("X");
  info.QueueText("Y");
  info.Flush();
  EXPECT_EQ(info.QueuedText(), "");
  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return client.Available() >= 4; }));
  EXPECT_EQ(client.Take(4), "X\aY\a");

  info.Flush();
  support::PumpFor(loop_, 50ms);
  EXPECT_EQ(client.Available(), 0u) << "a Flush of an empty queue sent something";
}

// A busy connection refills its queue after every answer: the memory of the
// queue it sent serves the next packets, until ReleaseSpareMemory gives it
// back, which it does only while the queue is empty.
TEST_F(EasySocketInfoConnection, FlushKeepsTheQueueMemoryUntilReleased) {
  LoopbackClient client = Connect();
  TEasySocketInfo& info = NewestInfo();
  const std::string packet(3000, 'p');
  info.QueueText(packet);
  const std::size_t held = info.SendBuffer.MemoryHeld();
  ASSERT_GT(held, packet.size());
  info.Flush();
  EXPECT_EQ(info.QueuedText(), "");
  EXPECT_EQ(info.SendBuffer.MemoryHeld(), held) << "the sent queue's memory was given back at once";

  info.QueueText(packet);
  EXPECT_EQ(info.SendBuffer.MemoryHeld(), held) << "the next packet took new memory";
  info.ReleaseSpareMemory();
  EXPECT_EQ(info.QueuedText(), packet + "\a") << "a queue with packets in it was dropped";
  info.AnswerPoll();
  info.ReleaseSpareMemory();
  EXPECT_EQ(info.SendBuffer.MemoryHeld(), 0u);

  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return client.Available() >= 2 * packet.size() + 3; }));
  EXPECT_EQ(client.Take(2 * packet.size() + 3), packet + "\a" + packet + "\a\a");
}

TEST_F(EasySocketInfoConnection, FlushOnAClosedConnectionEmptiesTheQueue) {
  LoopbackClient client = Connect();
  TCustomWinSocket& socket = Newest();
  TEasySocketInfo& info = NewestInfo();
  socket.Close();

  // The record stays valid until the end of the turn that closed it.
  info.QueueText("X");
  info.Flush();
  EXPECT_EQ(info.QueuedText(), "");
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  EXPECT_EQ(client.Received(), "");
}

struct IdleCase {
  const char* name;
  std::uint32_t lastTime;
  std::uint32_t now;
  bool closes;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleRule : public ServerFixture, public testing::WithParamInterface<IdleCase> {};

// Silence is counted in unsigned 32-bit arithmetic, so a wrap of the tick
// between the last data and now changes nothing: a silent connection is
// closed within the same 30000 ms on either side of it.
TEST_P(IdleRule, ClosesAfter30000MsOfSilenceAcrossTheWrap) {
  tick_.Set(GetParam().lastTime);
  LoopbackClient client = Connect();
  TCustomWinSocket& socket = Newest();
  TEasySocketInfo& info = NewestInfo();
  ASSERT_EQ(info.LastTime, GetParam().lastTime);

  tick_.Set(GetParam().now);
  info.CheckIdle();
  EXPECT_EQ(socket.Closing(), GetParam().closes);
  loop_.EndTurn();
  EXPECT_EQ(Count("disconnected", &socket), GetParam().closes ? 1 : 0);
  EXPECT_EQ(server_.ClientCount(), GetParam().closes ? 0 : 1);
  if (GetParam().closes) {
    EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  }
}

constexpr std::uint32_t kTop = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleRule,
    testing::Values(IdleCase{"SameTick", 5000, 5000, false},
                    IdleCase{"At29999", 5000, 34999, false},
                    IdleCase{"At30000", 5000, 35000, true},
                    IdleCase{"LongSilent", 5000, 4000000, true},
                    IdleCase{"BeforeTheWrapStillShort", kTop - 9999, kTop, false},
                    IdleCase{"JustAfterTheWrap", kTop - 9999, 0, false},
                    IdleCase{"AfterTheWrapAt29999", kTop - 9999, 19999, false},
                    IdleCase{"AfterTheWrapAt30000", kTop - 9999, 20000, true},
                    IdleCase{"AfterTheWrapLongSilent", kTop - 9999, 25000, true},
                    IdleCase{"SilentUntilTheTickClimbsBack", kTop - 9999, kTop - 10000, true},
                    IdleCase{"BothBeforeTheWrap", kTop - 40000, kTop - 10000, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueueCapCase {
  const char* name;
  std::vector<std::size_t> sizes;
  bool closes;
};

void PrintTo(const QueueCapCase& c, std::ostream* os) { *os << c.name; }

class SendQueueCap : public ServerFixture, public testing::WithParamInterface<QueueCapCase> {};

constexpr std::size_t kCap = TServerLimits{}.maxSendBuffer;

TEST_P(SendQueueCap, ClosesAConnectionWhoseQueueWouldPassIt) {
  LoopbackClient client = Connect();
  TCustomWinSocket& socket = Newest();
  TEasySocketInfo& info = NewestInfo();
  for (std::size_t size : GetParam().sizes) info.QueueText(std::string(size, 'q'));

  EXPECT_EQ(socket.Closing(), GetParam().closes);
  loop_.EndTurn();
  EXPECT_EQ(Count("disconnected", &socket), GetParam().closes ? 1 : 0);
  if (!GetParam().closes) {
    EXPECT_EQ(info.QueuedSize(), kCap);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendQueueCap,
                         testing::Values(QueueCapCase{"ExactlyAtTheCap", {kCap - 1}, false},
                                         QueueCapCase{"OneTextPastIt", {kCap}, true},
                                         QueueCapCase{"EmptyTextPastIt", {kCap - 1, 0}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
