#include "shell/_fmMain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using support::LoopbackClient;
using support::PumpFor;
using support::PumpUntil;

// The main window built from its design, its server opened on an ephemeral
// port instead of the design's, under a fake tick.
class fmMainTest : public testing::Test {
 protected:
  void SetUp() override {
    application_.SetReporter(
        [this](const std::string&, const std::string& text) { reports_.push_back(text); });
    form_.ServerSocket->SetPort(0);
    form_.FormCreate();
  }

  int Port() const { return form_.ServerSocket->BoundPort(); }

  LoopbackClient Connect() {
    const int before = form_.ServerSocket->ClientCount();
    LoopbackClient client(Port());
    EXPECT_TRUE(
        PumpUntil(application_.Loop(), [&] { return form_.ServerSocket->ClientCount() == before + 1; }));
    return client;
  }

  TEasySocketInfo& InfoAt(int index) const { return *TEasyServerSocket::InfoOf(*form_.ServerSocket->Clients(index)); }

  support::DescriptorLeakCheck leaks_;
  support::FakeTick tick_{50000};
  TApplication application_{"/usr/local/bin/Server"};
  TfmMain form_{application_};
  std::vector<std::string> reports_;
};

TEST(fmMainDesign, TimerAndServerAsDesigned) {
  TApplication application("Server");
  TfmMain form(application);
  EXPECT_EQ(form.Timer->Interval(), 10000u);
  EXPECT_TRUE(form.Timer->Enabled());
  EXPECT_EQ(form.ServerSocket->Port(), 2001);
  EXPECT_FALSE(form.ServerSocket->Active()) << "the server opens in FormCreate, not before";
  EXPECT_EQ(form.moMsg->Text(), "");
}

TEST_F(fmMainTest, FormCreateOpensAndFormDestroyCloses) {
  EXPECT_TRUE(form_.ServerSocket->Active());
  LoopbackClient client = Connect();
  form_.FormDestroy();
  EXPECT_FALSE(form_.ServerSocket->Active());
  EXPECT_EQ(form_.ServerSocket->ClientCount(), 0);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

TEST_F(fmMainTest, EveryNewConnectionReceivesThePolicyAtOnce) {
  LoopbackClient first = Connect();
  LoopbackClient second = Connect();
  for (LoopbackClient* client : {&first, &second}) {
    ASSERT_TRUE(
        PumpUntil(application_.Loop(), [&] { return client->Available() >= support::kGreeting.size(); }));
    EXPECT_EQ(client->Take(support::kGreeting.size()), support::kGreeting);
  }
  PumpFor(application_.Loop(), 30ms);
  EXPECT_EQ(first.Available() + second.Available(), 0u) << "more than the policy was sent";
}

// One sweep closes every silent connection, walking down from the last
// index: each index is visited once, and the closed connections stay listed
// until the tick has been handled.
TEST_F(fmMainTest, SweepClosesEverySilentConnectionNewestFirst) {
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Connect());
  std::vector<TCustomWinSocket*> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(form_.ServerSocket->Clients(i));

  tick_.Advance(20000);
  clients[1].Send("x");
  TEasySocketInfo& talker = *TEasyServerSocket::InfoOf(*sockets[1]);
  ASSERT_TRUE(PumpUntil(application_.Loop(), [&] { return talker.LastTime == tick_.Now(); }));

  std::vector<int> closedIndices;
  std::vector<int> countsSeen;
  auto chatService = form_.ServerSocket->OnClientDisconnected;
  form_.ServerSocket->OnClientDisconnected = [&](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                                  TEasySocketInfo& info) {
    chatService(sender, socket, info);
    for (int i = 0; i < 4; ++i)
      if (sockets[i] == &socket) closedIndices.push_back(i);
    countsSeen.push_back(sender.ClientCount());
  };
  tick_.Advance(10000);
  form_.Timer->SetInterval(5);

  ASSERT_TRUE(PumpUntil(application_.Loop(), [&] { return closedIndices.size() == 3; }));
  EXPECT_EQ(closedIndices, (std::vector<int>{3, 2, 0}));
  EXPECT_EQ(countsSeen, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(form_.ServerSocket->ClientCount(), 1);
  EXPECT_EQ(form_.ServerSocket->Clients(0), sockets[1]);
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(clients[i].ReadGreeting(), support::kGreeting);
    EXPECT_EQ(clients[i].WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  }

  PumpFor(application_.Loop(), 30ms);
  EXPECT_EQ(closedIndices.size(), 3u) << "later ticks closed the connection that spoke";
  EXPECT_TRUE(reports_.empty());
}

// The sweep gives back the memory that sent queues kept, and leaves alone a
// queue that still waits for its poll.
TEST_F(fmMainTest, SweepReleasesTheMemoryOfEmptyQueuesOnly) {
  LoopbackClient polled = Connect();
  LoopbackClient waiting = Connect();
  TEasySocketInfo& polledInfo = InfoAt(0);
  TEasySocketInfo& waitingInfo = InfoAt(1);
  const std::string packet(3000, 'p');
  polledInfo.QueueText(packet);
  polledInfo.AnswerPoll();
  ASSERT_GT(polledInfo.SendBuffer.MemoryHeld(), packet.size());
  waitingInfo.QueueText(packet);

  form_.TimerTimer(*form_.Timer);
  EXPECT_EQ(polledInfo.SendBuffer.MemoryHeld(), 0u);
  EXPECT_EQ(waitingInfo.QueuedText(), packet + "\a");
  EXPECT_TRUE(reports_.empty());
}

// The broadcast log keeps a packet while some queue has not taken it, the
// sweep included, and lets go of it once every queue has.
TEST_F(fmMainTest, BroadcastLogKeepsAPacketUntilEveryQueueHasTakenIt) {
  LoopbackClient first = Connect();
  LoopbackClient second = Connect();
  TEasySocketInfo& firstInfo = InfoAt(0);
  TEasySocketInfo& secondInfo = InfoAt(1);
  form_.ServerSocket->SetLoggedIn(firstInfo, true);
  form_.ServerSocket->SetLoggedIn(secondInfo, true);
  const std::string packet(3000, 'b');
  form_.ServerSocket->SendToAll(packet);
  form_.ServerSocket->AnswerPoll(firstInfo);

  form_.TimerTimer(*form_.Timer);
  EXPECT_EQ(secondInfo.QueuedText(), packet + "\a") << "the sweep took what a queue still waits for";
  form_.ServerSocket->AnswerPoll(secondInfo);
  EXPECT_EQ(form_.ServerSocket->Broadcasts().MemoryHeld(), 0u);
  EXPECT_TRUE(reports_.empty());
}

// The sweep counts silence across a wrap of the tick: a connection whose
// last data came 30000 ms ago, before the wrap, is closed like one that
// went silent after it; one that spoke 29999 ms ago stays.
TEST_F(fmMainTest, SweepClosesSilentConnectionsOnEitherSideOfTheWrap) {
  tick_.Set(0xFFFFFFFFu - 9999);
  LoopbackClient beforeWrap = Connect();
  tick_.Set(1);
  LoopbackClient afterWrap = Connect();
  TCustomWinSocket* beforeSocket = form_.ServerSocket->Clients(0);
  TCustomWinSocket* afterSocket = form_.ServerSocket->Clients(1);

  tick_.Set(20000);
  form_.TimerTimer(*form_.Timer);
  EXPECT_TRUE(beforeSocket->Closing()) << "silent for 30000 ms across the wrap";
  EXPECT_FALSE(afterSocket->Closing());
  application_.Loop().EndTurn();
  EXPECT_EQ(form_.ServerSocket->ClientCount(), 1);
  tick_.Set(30001);
  form_.TimerTimer(*form_.Timer);
  EXPECT_TRUE(afterSocket->Closing());
  application_.Loop().EndTurn();
  EXPECT_EQ(form_.ServerSocket->ClientCount(), 0);
}

}  // namespace
