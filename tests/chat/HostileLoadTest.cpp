// The server under the loads that hostile or careless clients put on it:
// silent listeners at their caps, chains of closes, connect bursts,
// trickled packets, huge user IDs and floods. Each case counts what it
// measures (bytes held, nesting depth, bytes scanned, packets delivered),
// never time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/DescriptorLimit.h"
#include "tests/chat/ChatServer.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using chatwire::kPoll;
using chatwire::Packet;
using chatwire::UserIn;
using chatwire::UserOut;
using support::LoopbackClient;

std::vector<TEasySocketInfo*> Records(ChatServer& server) {
  std::vector<TEasySocketInfo*> records;
  for (int i = 0; i < server.Packets().ClientCount(); ++i)
    records.push_back(TEasyServerSocket::InfoOf(*server.Packets().Clients(i)));
  return records;
}

// Heap memory that queues and the broadcast log hold. Records stay alive
// until the end of the turn, closed or not, so the pointers stay valid.
std::size_t QueueMemory(ChatServer& server, const std::vector<TEasySocketInfo*>& records) {
  std::size_t bytes = server.Packets().Broadcasts().MemoryHeld();
  for (const TEasySocketInfo* record : records) bytes += record->SendBuffer.MemoryHeld();
  return bytes;
}

// Logs in count users, then polls each once so that their queues start out
// empty.
std::vector<LoopbackClient> ConnectUsers(ChatServer& server, int count, const std::string& prefix) {
  std::vector<LoopbackClient> users;
  for (int i = 0; i < count; ++i) users.push_back(server.ConnectAs(prefix + std::to_string(i)));
  for (LoopbackClient& user : users) server.Poll(user);
  return users;
}

// Silent listeners whose queues reach their caps (a flood) or that the idle
// sweep closes with a full queue: the bytes held stay within about one cap
// however many there are, because nothing of the shared log is copied into
// a queue that closes.
struct SilentCase {
  const char* name;
  int listeners;
  bool bySweep;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentListeners : public testing::TestWithParam<SilentCase> {};

TEST_P(SilentListeners, HoldAboutOneCapWhenTheyClose) {
  support::FakeTick tick(1'000'000);
  ChatServer server;
  server.Main().Timer->SetEnabled(false);
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  const std::size_t cap = server.Packets().Limits().maxSendBuffer;
  std::vector<LoopbackClient> silent = ConnectUsers(server, GetParam().listeners, "s");
  const std::vector<TEasySocketInfo*> records = Records(server);

  const std::string text(60 * 1024, 'b');
  const std::size_t entry = text.size() + 1;
  // Past every cap, or short of it by two packets for the sweep to find.
  const std::size_t count = GetParam().bySweep ? cap / entry - 2 : cap / entry + 1;
  std::size_t peak = 0;
  for (std::size_t i = 0; i < count; ++i) {
    server.Packets().SendToAll(text);
    peak = std::max(peak, QueueMemory(server, records));
  }
  if (GetParam().bySweep) {
    for (const TEasySocketInfo* record : records) ASSERT_FALSE(record->Socket->Closing());
    tick.Advance(30000);
    server.Main().TimerTimer(*server.Main().Timer);
    peak = std::max(peak, QueueMemory(server, records));
  }
  for (const TEasySocketInfo* record : records) EXPECT_TRUE(record->Socket->Closing());

  EXPECT_LE(peak, cap + 2 * TBroadcastLog::kChunkSize + records.size() * 1024)
      << "queues of " << records.size() << " listeners held " << peak << " bytes";
  server.Loop().EndTurn();
  EXPECT_EQ(server.Packets().ClientCount(), 0);
  EXPECT_EQ(server.Packets().Broadcasts().MemoryHeld(), 0u) << "the log outlived every listener";
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentListeners,
                         testing::Values(SilentCase{"OneAtTheCap", 1, false}, SilentCase{"TenAtTheCap", 10, false},
                                         SilentCase{"HundredAtTheCap", 100, false},
                                         SilentCase{"OneInTheSweep", 1, true}, SilentCase{"TenInTheSweep", 10, true},
                                         SilentCase{"HundredInTheSweep", 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Listeners lined up just below their caps, and one small broadcast that
// takes them all past: every close departs, each departure's notice goes to
// those still there, and no departure runs inside another.
TEST(CloseChain, DeparturesOfListenersAtTheirCapsDoNotNest) {
  constexpr int kListeners = 200;
  ChatServer server;
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  const std::size_t cap = server.Packets().Limits().maxSendBuffer;
  LoopbackClient watcher = server.ConnectAs("watcher");
  std::vector<LoopbackClient> listeners = ConnectUsers(server, kListeners, "l");
  server.Poll(watcher);
  std::vector<TEasySocketInfo*> records = Records(server);
  records.erase(records.begin());  // the watcher
  // Each queue is 20 bytes short of its cap; a filler of n bytes queues n + 1.
  for (TEasySocketInfo* record : records) server.Packets().SendTo(record, std::string(cap - 21, 'f'));
  for (const TEasySocketInfo* record : records) ASSERT_EQ(record->QueuedSize(), cap - 20);

  int depth = 0;
  int deepest = 0;
  const auto announce = server.Packets().OnClientDisconnected;
  server.Packets().OnClientDisconnected = [&](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                              TEasySocketInfo& info) {
    deepest = std::max(deepest, ++depth);
    announce(sender, socket, info);
    --depth;
  };
  const std::string small(20, 'x');
  server.Packets().SendToAll(small);
  server.Loop().EndTurn();

  EXPECT_EQ(deepest, 1) << "a departure ran inside another";
  std::string expected = small + "\a";
  for (int i = kListeners - 1; i >= 0; --i) expected += UserOut(std::string("l").append(std::to_string(i)));
  EXPECT_EQ(server.Poll(watcher), expected + "\a") << "one departure each, newest first, as they closed";
  EXPECT_EQ(server.LoggedInUsers(), std::vector<std::string>{"watcher"});
}

// A burst of connects, as after a restart: every client is taken from the
// kernel's queue and greeted, none left established and unseen.
TEST(ConnectBurst, EveryOneOfFiveHundredClientsIsGreeted) {
  RaiseDescriptorLimit();
  ChatServer server;
  std::vector<LoopbackClient> clients;
  // Every connect completes before the server's loop runs at all.
  for (int i = 0; i < 500; ++i) clients.emplace_back(server.Packets().BoundPort());

  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    return std::all_of(clients.begin(), clients.end(),
                       [](LoopbackClient& client) { return client.Available() >= support::kGreeting.size(); });
  }, 30s)) << "greeted: "
           << std::count_if(clients.begin(), clients.end(),
                            [](const LoopbackClient& client) { return client.Received().size() >= 92; })
           << " of 500";
  for (LoopbackClient& client : clients) EXPECT_EQ(client.Take(support::kGreeting.size()), support::kGreeting);
  EXPECT_EQ(server.Packets().ClientCount(), 500);
}

// A packet trickled in one byte per read is looked at once, byte by byte,
// not once more on every read.
TEST(TrickledPacket, EachByteIsScannedOnce) {
  ChatServer server;
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  server.Poll(ann);
  TEasySocketInfo& record = *TEasyServerSocket::InfoOf(*server.Packets().Clients(0));
  const std::size_t before = record.Framer().ScannedBytes();
  const std::string packet = "SendTo=Other\r\nBody=" + std::string(3000, 't') + "\r\n";

  for (std::size_t i = 0; i < packet.size(); ++i) {
    ann.Send(packet.substr(i, 1));
    ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] { return record.RecvBuffer().size() == i + 1; }));
  }
  EXPECT_EQ(record.Framer().ScannedBytes() - before, packet.size());

  EXPECT_EQ(server.Exchange(ann, "\a" + kPoll), "\a");
  EXPECT_EQ(server.Poll(bob), packet + "\a\a");
}

// A login whose user ID is longer than the limit is refused like a failed
// account check: nothing is sent, nobody hears of it, and the connection
// stays, not logged in. Every notice about a user carries its ID, so huge
// IDs would fill the other users' queues.
struct UserIDCase {
  const char* name;
  std::size_t length;
  bool accepted;
};

void PrintTo(const UserIDCase& c, std::ostream* os) { *os << c.name; }

class LongUserID : public testing::TestWithParam<UserIDCase> {};

TEST_P(LongUserID, IsRefusedPastTheLimit) {
  ChatServer server;
  LoopbackClient watcher = server.ConnectAs("watcher");
  LoopbackClient guest = server.Connect();
  const std::string id(GetParam().length, 'i');

  const std::string answer = server.Exchange(guest, chatwire::Login(id) + kPoll);
  if (GetParam().accepted) {
    EXPECT_TRUE(answer == chatwire::OkLogin(id) + "\a");
    EXPECT_TRUE(server.Poll(watcher) == UserIn(id) + "\a");
  } else {
    EXPECT_EQ(answer, "\a");
    EXPECT_EQ(server.Poll(watcher), "\a");
    EXPECT_EQ(server.LoggedInUsers(), std::vector<std::string>{"watcher"});
    EXPECT_EQ(guest.Ending(), LoopbackClient::End::Open);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongUserID,
                         testing::Values(UserIDCase{"AtTheLimit", 256, true}, UserIDCase{"OneBytePast", 257, false},
                                         UserIDCase{"AboutAMegabyte", 1000000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that polls back to back, collecting the packets of its answers.
class Receiver {
 public:
  Receiver(ChatServer& server, const std::string& id) : client_(server.ConnectAs(id)) {
    server.Poll(client_);
    client_.Send(kPoll);
  }

  // Takes the answers that have arrived and polls again after each. Only
  // the flood's packets are kept: the notices of the other receivers'
  // logins come with them.
  void Step() {
    client_.FlushOutput();
    client_.Available();
    while (const std::optional<std::size_t> length = chatwire::PollAnswerLength(client_.Received())) {
      const std::string answer = client_.Take(*length);
      std::size_t from = 0;
      for (std::size_t end = answer.find('\a'); end + 1 < answer.size(); end = answer.find('\a', from)) {
        const std::string packet = answer.substr(from, end - from);
        if (packet == "Code=UserOut\r\n")
          ++departures_;
        else if (packet.starts_with("SendTo="))
          packets_.push_back(packet);
        from = end + 1;
      }
      client_.Send(kPoll);
    }
  }

  bool Open() const { return client_.Ending() == LoopbackClient::End::Open; }
  const std::vector<std::string>& Packets() const { return packets_; }
  // Departures of clients that never logged in.
  int Departures() const { return departures_; }

 private:
  LoopbackClient client_;
  std::vector<std::string> packets_;
  int departures_ = 0;
};

std::string Flood(const std::string& from, int count, std::vector<std::string>& relayed) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const std::string text =
        "SendTo=All\r\nFrom=" + from + "\r\nN=" + std::to_string(i) + "\r\nBody=" + std::string(60000, 'f') + "\r\n";
    relayed.push_back(text);
    bytes += text + "\a";
  }
  return bytes;
}

// prefix and the number, in one string built in place (g++ 12 warns of an
// overlap that cannot happen in "prefix" + std::to_string(n) where much is
// inlined).
std::string Named(const char* prefix, std::size_t number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

// Floods to all while the receivers poll back to back. Every receiver must
// stay and get every packet once, in each sender's order; the senders are
// slowed, not dropped. Returns the largest queue seen.
std::size_t RunFlood(ChatServer& server, std::vector<LoopbackClient>& senders, int packetsEach, int receivers) {
  std::vector<std::unique_ptr<Receiver>> crowd;
  for (int i = 0; i < receivers; ++i) crowd.push_back(std::make_unique<Receiver>(server, Named("r", i)));
  std::vector<std::vector<std::string>> relayed(senders.size());
  for (std::size_t s = 0; s < senders.size(); ++s)
    senders[s].Send(Flood(Named("f", s), packetsEach, relayed[s]));
  const std::size_t total = senders.size() * static_cast<std::size_t>(packetsEach);

  std::size_t largest = 0;
  const bool delivered = support::PumpUntil(server.Loop(), [&] {
    for (LoopbackClient& sender : senders) sender.FlushOutput();
    bool done = true;
    for (auto& receiver : crowd) {
      receiver->Step();
      done = done && (receiver->Packets().size() >= total || !receiver->Open());
    }
    for (const TEasySocketInfo* record : Records(server))
      if (record) largest = std::max(largest, record->QueuedSize());
    return done;
  }, 120s);
  EXPECT_TRUE(delivered);

  for (std::size_t r = 0; r < crowd.size(); ++r) {
    EXPECT_TRUE(crowd[r]->Open()) << "receiver " << r << " was closed";
    EXPECT_EQ(crowd[r]->Packets().size(), total) << "receiver " << r;
    // Each sender's packets, picked out of the mix, in its order.
    for (std::size_t s = 0; s < senders.size(); ++s) {
      std::vector<std::string> fromSender;
      const std::string mark = "From=f" + std::to_string(s) + "\r\n";
      for (const std::string& packet : crowd[r]->Packets())
        if (packet.find(mark) != std::string::npos) fromSender.push_back(packet);
      EXPECT_TRUE(fromSender == relayed[s]) << "receiver " << r << ", sender " << s;
    }
  }
  for (const LoopbackClient& sender : senders) EXPECT_EQ(sender.Ending(), LoopbackClient::End::Open);
  return largest;
}

// One client that never logs in floods 60 KB packets to all, as fast as
// loopback takes them, under the default limits.
TEST(Flood, OneFlooderIsSlowedAndEveryReceiverGetsEverything) {
  ChatServer server;
  std::vector<LoopbackClient> senders;
  senders.push_back(server.Connect());
  RunFlood(server, senders, 120, 10);
}

// Several flooders, with the throttle off: the receivers' own backpressure
// holds the senders back, so no queue of a receiver that polls grows past
// the soft limit and a packet.
TEST(Flood, BackpressureHoldsSeveralFloodersAtTheSoftLimit) {
  ChatServer server;
  TServerLimits limits;
  limits.senderBytesPerSecond = 0;
  server.Packets().SetLimits(limits);
  std::vector<LoopbackClient> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(server.Connect());
  const std::size_t largest = RunFlood(server, senders, 40, 10);
  EXPECT_LE(largest, limits.queueSoftLimit + 61000);
}

// A listener that never polls holds the senders back no longer than the
// attentive time: then the flood goes on, its queue meets the cap and it
// closes, while the one that polls gets everything.
TEST(Flood, ASilentListenerHoldsTheFloodOnlyBriefly) {
  ChatServer server;
  TServerLimits limits;
  limits.senderBytesPerSecond = 0;
  limits.attentiveMs = 300;
  server.Packets().SetLimits(limits);
  LoopbackClient silent = server.ConnectAs("silent");
  std::vector<LoopbackClient> senders;
  senders.push_back(server.Connect());
  RunFlood(server, senders, 100, 1);
  EXPECT_TRUE(server.ReadUntilEnd(silent).empty()) << "the silent listener's queue was sent";
}

// A sender that keeps flooding for longer than the throttle lets it is
// closed, and leaves like any other; the receivers stay.
TEST(Flood, ASenderThrottledWithoutABreakIsClosed) {
  ChatServer server;
  TServerLimits limits;
  limits.senderBytesPerSecond = 256 * 1024;
  limits.senderBurstBytes = 64 * 1024;
  limits.maxThrottledMs = 400;
  server.Packets().SetLimits(limits);
  Receiver receiver(server, "r");
  LoopbackClient flooder = server.Connect();
  std::vector<std::string> relayed;
  flooder.Send(Flood("f", 200, relayed));

  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    flooder.FlushOutput();
    flooder.Available();
    receiver.Step();
    return flooder.Ending() != LoopbackClient::End::Open;
  }, 60s));
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    receiver.Step();
    return receiver.Departures() == 1;
  })) << "the flooder's departure was not announced";
  EXPECT_TRUE(receiver.Open());
  const std::size_t got = receiver.Packets().size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, relayed.size()) << "the flooder was never throttled";
  EXPECT_TRUE(std::equal(receiver.Packets().begin(), receiver.Packets().end(), relayed.begin()))
      << "what arrived of the flood is not its beginning, in order";
}

// A sender's own queue, full of its own broadcasts, never holds it back: the
// poll that would empty it waits behind those very packets. (With a long
// attentive time, a hold would outlast the test's patience.)
TEST(Flood, ASenderIsNeverHeldByItsOwnQueue) {
  ChatServer server;
  TServerLimits limits;
  limits.senderBytesPerSecond = 0;
  limits.attentiveMs = 60000;
  server.Packets().SetLimits(limits);
  LoopbackClient sender = server.ConnectAs("sender");
  std::vector<std::string> relayed;
  const std::string flood = Flood("self", 50, relayed);
  ASSERT_GT(flood.size(), limits.queueSoftLimit);

  std::string expected;
  for (const std::string& text : relayed) expected += text + "\a";
  EXPECT_TRUE(server.Exchange(sender, flood + kPoll) == expected + "\a");
}

// A sender's own broadcasts to the others are gaps in its queue, never
// queued for it, even when a notice waits there: one that never polls sends
// twice its cap to the others and stays, while the log it keeps alive for
// that notice stays within the cap.
TEST(SenderGaps, ASenderWithANoticeQueuedSendsPastItsCapToTheOthers) {
  ChatServer server;
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  const std::size_t cap = server.Packets().Limits().maxSendBuffer;
  LoopbackClient sender = server.ConnectAs("sender");
  LoopbackClient other = server.ConnectAs("other");  // a UserIn now waits in the sender's queue
  TEasySocketInfo& senderInfo = *TEasyServerSocket::InfoOf(*server.Packets().Clients(0));
  const std::string text(60 * 1024, 'g');
  const std::size_t count = 2 * cap / text.size();
  std::size_t largestLog = 0;
  for (std::size_t sent = 0; sent < count && !senderInfo.Socket->Closing(); ++sent) {
    server.Packets().SendToOther(&senderInfo, text);
    largestLog = std::max(largestLog, server.Packets().Broadcasts().MemoryHeld());
    if (senderInfo.Socket->Closing()) break;
    const std::string answer = server.Poll(other);
    ASSERT_TRUE(answer == text + "\a\a") << "an answer of " << answer.size() << " bytes";
  }
  ASSERT_FALSE(senderInfo.Socket->Closing()) << "the sender was closed for what it sent";
  EXPECT_LE(largestLog, cap + 2 * TBroadcastLog::kChunkSize);
  EXPECT_EQ(senderInfo.QueuedSize(), UserIn("other").size());
  EXPECT_TRUE(server.Poll(sender) == UserIn("other") + "\a");
  EXPECT_EQ(server.Packets().Broadcasts().MemoryHeld(), 0u);
}

// The same over the wire, paced as ever: the sender writes 8 MiB to the
// others without polling, and nothing of it is lost.
TEST(SenderGaps, ANonPollingSenderGetsAllItSentToTheOthers) {
  ChatServer server;
  LoopbackClient sender = server.ConnectAs("sender");
  Receiver receiver(server, "other");
  std::string flood;
  std::vector<std::string> relayed;
  for (int i = 0; flood.size() < (8u << 20); ++i) {
    std::string text = "SendTo=Other\r\nN=";
    text += std::to_string(i);
    text += "\r\nBody=";
    text.append(60000, 'o');
    text += "\r\n";
    flood += text + "\a";
    relayed.push_back(std::move(text));
  }
  sender.Send(flood);
  const bool delivered = support::PumpUntil(server.Loop(), [&] {
    sender.FlushOutput();
    sender.Available();
    receiver.Step();
    return receiver.Packets().size() >= relayed.size() || sender.Ending() != LoopbackClient::End::Open;
  }, 120s);
  EXPECT_TRUE(delivered);
  ASSERT_EQ(sender.Ending(), LoopbackClient::End::Open) << "the sender was closed";
  EXPECT_EQ(receiver.Packets().size(), relayed.size());
  EXPECT_TRUE(receiver.Packets() == relayed) << "the others did not get the flood whole, in order";
  EXPECT_TRUE(server.Poll(sender) == UserIn("other") + "\a");
}

// A poll answered early in its turn (a notice would have passed its cap)
// still lets the packets behind it be served, and the connection be read
// again: neither waits for a readiness that will not come.
TEST(EarlyAnswer, PacketsBehindAPollAnsweredEarlyAreStillServed) {
  ChatServer server;
  server.Packets().SetLimits(ChatServer::WithoutPacing());
  const std::size_t cap = server.Packets().Limits().maxSendBuffer;
  LoopbackClient sam = server.ConnectAs("sam");
  LoopbackClient slow = server.ConnectAs("slow");
  LoopbackClient leaver = server.ConnectAs("x");
  server.Poll(sam);
  server.Poll(slow);
  TEasySocketInfo& slowInfo = *TEasyServerSocket::InfoOf(*server.Packets().Clients(1));
  const std::string filler(cap - 16, 'f');  // queued with its 0x07: 15 bytes short
  server.Packets().SendTo(&slowInfo, filler);
  const std::string message = Packet({"SendTo=UserID", "SendTo.UserID=sam", "M=1"});

  // In one turn: the slow client's poll comes due, and the departure at the
  // end of the turn, queued before the answers, passes its cap.
  slow.Send(kPoll + message);
  leaver.Send(Packet({"Code=Logout"}));
  EXPECT_EQ(server.Loop().RunOnce(1000), 2);

  EXPECT_TRUE(server.ReadAnswers(slow, 1) == std::vector<std::string>{filler + "\a\a"});
  EXPECT_EQ(server.Poll(sam), UserOut("x") + message + "\a");
  EXPECT_EQ(server.Poll(slow), UserOut("x") + "\a") << "the slow client is not read any more";
}

// A command pays for what it queues for its sender: asking for the user
// list over and over is throttled as sending that much would be, instead of
// a few bytes making the server send megabytes.
TEST(Flood, RepeatedUserListRequestsAreThrottled) {
  ChatServer server;
  TServerLimits limits;
  limits.senderBytesPerSecond = 256 * 1024;
  limits.senderBurstBytes = 32 * 1024;
  server.Packets().SetLimits(limits);
  std::vector<LoopbackClient> users = ConnectUsers(server, 200, "user-with-a-longer-name-");
  LoopbackClient asker = server.Connect();
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += Packet({"Code=AskUserList"});
  ASSERT_LT(requests.size() + 20 * limits.packetCost, limits.senderBurstBytes)
      << "the requests alone must fit the allowance";
  const std::uint64_t before = server.Packets().ThrottledPauses();

  const std::string answer = server.Exchange(asker, requests + kPoll);
  std::size_t lists = 0;
  for (std::size_t at = answer.find("Code=UserList"); at != std::string::npos; at = answer.find("Code=UserList", at + 1))
    ++lists;
  EXPECT_EQ(lists, 20u) << "every request is answered, in order";
  ASSERT_GT(answer.size(), 4 * limits.senderBurstBytes) << "the lists are too short to show anything";
  EXPECT_GT(server.Packets().ThrottledPauses(), before) << "the lists cost the asker nothing";
}

// Steps the server until the client's connection ends; whether it ended
// with nothing received.
bool EndsUngreeted(ChatServer& server, LoopbackClient& client) {
  const bool ended = support::PumpUntil(server.Loop(), [&] {
    client.Available();
    return client.Ending() != LoopbackClient::End::Open;
  });
  return ended && client.Received().empty();
}

// Past max-clients, with every connection logged in, a newcomer is closed
// before its greeting; those in are unharmed, and once one leaves another is
// taken again.
TEST(MaxClients, WhenEveryoneIsLoggedInTheNewcomerGetsNothing) {
  ChatServer server;
  TServerLimits limits;
  limits.maxClients = 2;
  limits.maxClientsPerAddress = 3;
  server.Packets().SetLimits(limits);
  LoopbackClient ann = server.ConnectAs("ann");
  LoopbackClient bob = server.ConnectAs("bob");
  LoopbackClient late(server.Packets().BoundPort());
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    late.Available();
    return late.Ending() != LoopbackClient::End::Open;
  }));
  EXPECT_EQ(late.Received(), "") << "the refused connection was greeted";
  EXPECT_EQ(server.Packets().RefusedConnections(), 1u);
  EXPECT_EQ(server.Packets().Sockets().Counters().listeners[0].refused[static_cast<std::size_t>(TRefusal::MaxClients)],
            1u);
  EXPECT_EQ(server.Exchange(ann, "SendTo=UserID\r\nSendTo.UserID=bob\r\nText=still here\r\n\x07\x07"),
            "UserID=bob\r\nUserName=\r\nCode=UserIn\r\n\x07\x07");
  EXPECT_EQ(server.Poll(bob), "SendTo=UserID\r\nSendTo.UserID=bob\r\nText=still here\r\n\x07\x07");

  bob.Close();
  server.AwaitClientCount(1);
  support::PumpFor(server.Loop(), std::chrono::milliseconds(20));
  LoopbackClient next = server.Connect();
  EXPECT_EQ(server.Packets().RefusedConnections(), 1u);
}

// Silent connections that never log in cannot keep real clients out: at
// max-clients a newcomer takes the place of the oldest of them, whichever
// address it came from. Logged-in users are never the ones to go.
TEST(MaxClients, TheOldestConnectionThatNeverLoggedInMakesRoom) {
  ChatServer server;
  TServerLimits limits;
  limits.maxClients = 4;
  server.Packets().SetLimits(limits);
  LoopbackClient ann = server.ConnectAs("ann");
  std::vector<LoopbackClient> silent;
  for (int i = 1; i <= 3; ++i) silent.push_back(server.Connect({.from = "127.0.3." + std::to_string(i)}));
  for (int round = 0; round < 3; ++round) {
    LoopbackClient newcomer = server.Connect({.from = "127.0.4." + std::to_string(round + 1)});
    ASSERT_EQ(silent[static_cast<std::size_t>(round)].WaitForEnd(support::kPatience), LoopbackClient::End::Orderly)
        << "the oldest silent connection was not the one to go";
    server.LogIn(newcomer, "user" + std::to_string(round));
    silent.push_back(std::move(newcomer));
  }
  EXPECT_EQ(server.Packets().Sockets().Counters().listeners[0].evicted, 3u);
  EXPECT_EQ(server.Packets().Sockets().Counters().closes[static_cast<std::size_t>(TCloseCause::Evicted)], 3u);
  // Four logged in now: the next is refused, and ann never went.
  LoopbackClient late(server.Packets().BoundPort(), {.from = "127.0.5.1"});
  EXPECT_TRUE(EndsUngreeted(server, late));
  EXPECT_EQ(server.Packets().RefusedConnections(), 1u);
  // Without accounts every departure is announced, a stranger's too.
  std::string expected;
  for (const char* user : {"user0", "user1", "user2"}) expected.append(UserOut("")).append(UserIn(user));
  EXPECT_EQ(server.Poll(ann), expected + "\a");
}

// One address holds a quarter of max-clients; the others are not held back
// by it.
TEST(MaxClients, OneAddressHoldsItsShare) {
  ChatServer server;
  TServerLimits limits;
  limits.maxClients = 8;
  server.Packets().SetLimits(limits);
  LoopbackClient first = server.Connect();
  LoopbackClient second = server.Connect();
  LoopbackClient third(server.Packets().BoundPort());
  EXPECT_TRUE(EndsUngreeted(server, third));
  EXPECT_EQ(
      server.Packets().Sockets().Counters().listeners[0].refused[static_cast<std::size_t>(TRefusal::AddressShare)], 1u);
  LoopbackClient elsewhere = server.Connect({.from = "127.0.6.1"});
  server.LogIn(elsewhere, "ann");
  // A connection that left gives its address its place back.
  first.Close();
  server.AwaitClientCount(2);
  LoopbackClient again = server.Connect();
  EXPECT_EQ(server.Packets().RefusedConnections(), 1u);
}

// Clients that poll and never read what they are sent: their answers are
// counted at what they cost, merged, and once 64 KiB wait unsent the client
// is neither read nor served until it reads. Four such clients hold a few
// hundred KiB however long they go on, and a user's polls are answered
// meanwhile.
TEST(PollFlood, UnreadAnswersAreBoundedAndTheirClientsHeld) {
  ChatServer server;
  LoopbackClient user = server.ConnectAs("user");
  std::vector<LoopbackClient> flooders;
  for (int i = 0; i < 4; ++i) flooders.push_back(server.Connect({.receiveBuffer = 4096}));
  const std::string polls(1 << 20, '\x07');
  for (LoopbackClient& flooder : flooders) flooder.Send(polls);
  std::vector<TCustomWinSocket*> sockets;
  for (int i = 1; i < server.Packets().ClientCount(); ++i) sockets.push_back(server.Packets().Clients(i));
  ASSERT_EQ(sockets.size(), 4u);
  const auto held = [&] {
    for (TCustomWinSocket* socket : sockets)
      if (!TEasyServerSocket::InfoOf(*socket)->Input.outputHeld) return false;
    return true;
  };
  // A user's polls are answered as the flooders go on.
  for (int round = 0; round < 50 && !held(); ++round) {
    const std::string note = Packet({"SendTo=UserID", "SendTo.UserID=user", "N=" + std::to_string(round)});
    ASSERT_EQ(server.Exchange(user, note + kPoll), note + "\a");
    support::PumpFor(server.Loop(), std::chrono::milliseconds(20));
    for (LoopbackClient& flooder : flooders) flooder.FlushOutput();
  }
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    for (LoopbackClient& flooder : flooders) flooder.FlushOutput();
    return held();
  })) << "the flooders were never held";
  for (TCustomWinSocket* socket : sockets) {
    EXPECT_LE(socket->OutputCost(), TEasyServerSocket::kHeldOutput + TCustomWinSocket::kPieceCost + 1);
    EXPECT_FALSE(socket->Reading()) << "a held flooder is still read";
  }
  // Held, they cost nothing more however long they push.
  std::vector<std::size_t> costs;
  for (TCustomWinSocket* socket : sockets) costs.push_back(socket->OutputCost());
  for (LoopbackClient& flooder : flooders) flooder.Send(std::string(8 << 20, '\x07'));
  for (int i = 0; i < 20; ++i) {
    for (LoopbackClient& flooder : flooders) flooder.FlushOutput();
    server.Poll(user);
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(sockets[i]->OutputCost(), costs[i]);
  EXPECT_GT(flooders[0].UnsentBytes(), 0u) << "TCP did not push back on the flooder";
  // One that reads is served again: more answers come.
  ASSERT_TRUE(support::PumpUntil(server.Loop(), [&] {
    flooders[0].Available();
    flooders[0].Take(flooders[0].Received().size());
    flooders[0].FlushOutput();
    return !TEasyServerSocket::InfoOf(*sockets[0])->Input.outputHeld;
  }));
  EXPECT_EQ(server.Packets().ClientCount(), 5) << "a flooder was closed, not held";
}

}  // namespace
