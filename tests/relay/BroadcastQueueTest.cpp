// A broadcast is kept once, in the server's broadcast log, and every
// logged-in record's queue continues into it. Each queue must still read,
// and reach the wire, exactly as if every packet had been appended to every
// recipient's queue on a walk down the connection list.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <string>

#include "relay/EasyServerSocket.h"
#include "tests/relay/ServerFixture.h"
#include "tests/support/LoopDriver.h"

namespace {

using support::LoopbackClient;

class BroadcastQueueTest : public ServerFixture {
 protected:
  struct Peer {
    LoopbackClient client;
    TEasySocketInfo* info;
    std::string queued;  // what a queue of its own would hold
  };

  Peer& Add() {
    LoopbackClient client = Connect();
    peers_.push_back({std::move(client), &NewestInfo(), ""});
    return peers_.back();
  }
  void LogIn(Peer& peer) {
    server_.SetUserID(*peer.info, "user" + std::to_string(peers_.size()));
    server_.SetLoggedIn(*peer.info, true);
  }
  // What the client receives from now on, within the test's patience.
  std::string Receive(Peer& peer, std::size_t count) {
    EXPECT_TRUE(support::PumpUntil(loop_, [&] { return peer.client.Available() >= count; }));
    return peer.client.Take(count);
  }

  // A list, so that a peer stays where it is while others come and go.
  std::list<Peer> peers_;
};

TEST_F(BroadcastQueueTest, QueuesAndPollAnswersMatchAppendsToEveryRecipient) {
  std::mt19937 random(20261221);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // Sizes up to 20 KB make the log pass the size at which it drops what
  // every listener has taken, many times over.
  auto text = [&](int step) {
    std::string body = "Step=" + std::to_string(step) + "\r\nBody=";
    body.append(pick(4) == 0 ? pick(20000) : pick(100), static_cast<char>('a' + step % 26));
    return body;
  };
  auto broadcast = [&](TEasySocketInfo* except, const std::string& packet) {
    for (Peer& peer : peers_)
      if (peer.info->LoggedIn() && peer.info != except) peer.queued += packet + "\a";
  };
  for (int i = 0; i < 3; ++i) Add();

  int mismatches = 0;
  for (int step = 0; step < 600; ++step) {
    const std::size_t action = peers_.size() < 3 ? 0 : pick(10);
    const auto at = std::next(peers_.begin(), static_cast<std::ptrdiff_t>(pick(peers_.size())));
    Peer& peer = *at;
    const std::string packet = text(step);
    std::string what;
    switch (action) {
      case 0:
        if (peers_.size() < 8) {
          Add();
          what = "connect";
          break;
        }
        [[fallthrough]];
      case 1:
        LogIn(peer);
        what = "log in";
        break;
      case 2:
        server_.SetLoggedIn(*peer.info, false);
        what = "log out";
        break;
      case 3:
        server_.SendToOther(peer.info, packet);
        broadcast(peer.info, packet);
        what = "send to the others of one record";
        break;
      case 4:
        server_.SendToAll(packet);
        broadcast(nullptr, packet);
        what = "send to all";
        break;
      case 5:
        server_.SendTo(peer.info, packet);
        peer.queued += packet + "\a";
        what = "send to one";
        break;
      case 6: {
        const std::string expected = peer.queued + "\a";
        server_.AnswerPoll(*peer.info);
        peer.queued.clear();
        if (Receive(peer, expected.size()) != expected && mismatches++ == 0)
          ADD_FAILURE() << "a poll answer differs at step " << step;
        what = "poll";
        break;
      }
      case 7: {
        const std::string expected = peer.queued;
        server_.Flush(*peer.info);
        peer.queued.clear();
        if (Receive(peer, expected.size()) != expected && mismatches++ == 0)
          ADD_FAILURE() << "a flushed queue differs at step " << step;
        what = "flush";
        break;
      }
      case 8:
        // What the sweep does to each queue.
        for (Peer& each : peers_) each.info->ReleaseSpareMemory();
        what = "sweep";
        break;
      default:
        peer.info->Socket->Close();
        loop_.EndTurn();
        peers_.erase(at);
        what = "close";
        break;
    }
    for (const Peer& each : peers_) {
      if (each.info->QueuedText() == each.queued) continue;
      if (mismatches++ == 0) ADD_FAILURE() << "a queue differs after step " << step << " (" << what << ")";
    }
  }
  EXPECT_EQ(mismatches, 0);

  for (Peer& peer : peers_) {
    server_.AnswerPoll(*peer.info);
    EXPECT_EQ(Receive(peer, peer.queued.size() + 1), peer.queued + "\a");
  }
  EXPECT_LE(server_.Broadcasts().Chunks(), 1u) << "every queue was taken, yet the log keeps old chunks";
  EXPECT_TRUE(failures_.empty());
}

constexpr std::size_t kCap = TServerLimits{}.maxSendBuffer;

// A recipient whose queue would pass its cap is closed, and the broadcast is
// kept once for the others; the closed one's departure, and what it
// broadcasts, comes after it for everyone, at the end of the turn.
TEST_F(BroadcastQueueTest, ACapCloseDuringABroadcastLeavesTheOthersInOrder) {
  Peer& oldest = Add();
  Peer& middle = Add();
  Peer& newest = Add();
  for (Peer* peer : {&oldest, &middle, &newest}) LogIn(*peer);
  server_.OnClientDisconnected = [&](TEasyServerSocket& sender, TCustomWinSocket&, TEasySocketInfo& info) {
    sender.SendToOther(&info, "Out");
  };
  server_.SendToAll("Earlier");
  const std::string packet = "Packet";
  const std::size_t filler = kCap - middle.info->QueuedSize() - (packet.size() + 1) - 1;
  server_.SendTo(middle.info, std::string(filler, 'f'));
  ASSERT_EQ(middle.info->QueuedSize() + packet.size() + 1, kCap) << "exactly at the cap";
  server_.SendToAll(packet);
  ASSERT_FALSE(middle.info->Socket->Closing()) << "a queue may reach its cap";

  server_.SendToAll(packet);
  EXPECT_TRUE(middle.info->Socket->Closing()) << "the queue passed its cap";
  EXPECT_EQ(TEasyServerSocket::InfoOf(*server_.Clients(1)), nullptr);
  loop_.EndTurn();
  EXPECT_EQ(newest.info->QueuedText(), "Earlier\aPacket\aPacket\aOut\a");
  EXPECT_EQ(oldest.info->QueuedText(), "Earlier\aPacket\aPacket\aOut\a");
  EXPECT_TRUE(failures_.empty());
}

// A listener that never polls holds the log no longer than its queue's cap
// allows: it is closed there, and the log then lets go of what it held.
TEST_F(BroadcastQueueTest, ALogKeptForASleeperIsBoundedAndLetGoWhenItCloses) {
  Peer& sleeper = Add();
  Peer& poller = Add();
  LogIn(sleeper);
  LogIn(poller);
  TCustomWinSocket* sleeperSocket = sleeper.info->Socket;
  const std::string packet(64 * 1024, 'b');
  std::size_t largest = 0;
  int sent = 0;
  while (!sleeperSocket->Closing() && sent < 200) {
    server_.SendToAll(packet);
    ++sent;
    largest = std::max(largest, server_.Broadcasts().MemoryHeld());
    server_.Flush(*poller.info);
    Receive(poller, packet.size() + 1);
  }
  ASSERT_TRUE(sleeperSocket->Closing()) << "the sleeper outlived its cap";
  EXPECT_EQ(sent, static_cast<int>(kCap / (packet.size() + 1)) + 1);
  EXPECT_LE(largest, kCap + 2 * TBroadcastLog::kChunkSize);
  EXPECT_LE(server_.Broadcasts().MemoryHeld(), 2 * TBroadcastLog::kChunkSize)
      << "the closed sleeper's share stayed";
  loop_.EndTurn();
  EXPECT_TRUE(failures_.empty());
}

// A sender's broadcasts to the others leave gaps after what others queued
// for it, texts of its own and runs of the log alike; sent past its cap,
// they neither close it nor keep the log alive past the cap, and its queue
// still reads, and reaches the wire, as queued, what came after included.
TEST_F(BroadcastQueueTest, GapsAfterQueuedRunsAreNotQueuedNorKeepTheLog) {
  Peer& sender = Add();
  Peer& other = Add();
  for (Peer* peer : {&sender, &other}) LogIn(*peer);
  server_.SendTo(sender.info, "Own=1");
  server_.SendToOther(other.info, "Run=1");
  server_.SendTo(sender.info, "Own=2");
  server_.SendToAll("Run=2");
  std::string expected = "Own=1\aRun=1\aOwn=2\aRun=2\a";
  server_.Flush(*other.info);
  Receive(other, std::string("Run=2\a").size());

  const std::string text(60 * 1024, 's');
  std::size_t largestLog = 0;
  for (std::size_t sent = 0; sent < 2 * kCap / text.size(); ++sent) {
    server_.SendToOther(sender.info, text);
    ASSERT_FALSE(sender.info->Socket->Closing()) << "closed after " << sent << " of its own broadcasts";
    largestLog = std::max(largestLog, server_.Broadcasts().MemoryHeld());
    server_.Flush(*other.info);
    ASSERT_EQ(Receive(other, text.size() + 1).size(), text.size() + 1);
    ASSERT_EQ(sender.info->QueuedText(), expected);
    ASSERT_EQ(sender.info->QueuedSize(), expected.size());
  }
  EXPECT_LE(largestLog, kCap + 2 * TBroadcastLog::kChunkSize);
  server_.SendToAll("After=1");
  expected += "After=1\a";
  EXPECT_EQ(sender.info->QueuedText(), expected);
  server_.AnswerPoll(*sender.info);
  EXPECT_EQ(Receive(sender, expected.size() + 1), expected + "\a");
  EXPECT_TRUE(failures_.empty());
}

// An answer that the socket cannot take at once keeps the log's chunks it
// still has to send, not a copy: the log lets go of them as soon as every
// queue has taken them, and the bytes still arrive whole.
TEST_F(BroadcastQueueTest, UnsentAnswerKeepsTheChunksTheLogHasDropped) {
  LoopbackClient slowClient(server_.BoundPort(), {.receiveBuffer = 4096});
  ASSERT_TRUE(support::PumpUntil(loop_, [&] { return server_.ClientCount() == 1; }));
  peers_.push_back({std::move(slowClient), &NewestInfo(), ""});
  Peer& slow = peers_.back();
  Peer& fast = Add();
  LogIn(slow);
  LogIn(fast);
  const int small = 16 * 1024;
  setsockopt(slow.info->Socket->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    const std::string text = "N=" + std::to_string(i) + "\r\n" + std::string(64 * 1024, static_cast<char>('a' + i));
    server_.SendToAll(text);
    expected += text + "\a";
  }
  ASSERT_GT(server_.Broadcasts().Chunks(), 16u);

  server_.AnswerPoll(*slow.info);
  server_.AnswerPoll(*fast.info);
  ASSERT_GT(slow.info->Socket->PendingOutput(), expected.size() / 2) << "the socket took the answer at once";
  EXPECT_EQ(server_.Broadcasts().MemoryHeld(), 0u) << "the log kept what every queue had taken";

  EXPECT_TRUE(Receive(fast, expected.size() + 1) == expected + "\a");
  EXPECT_TRUE(Receive(slow, expected.size() + 1) == expected + "\a") << "the unsent answer lost its bytes";
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
