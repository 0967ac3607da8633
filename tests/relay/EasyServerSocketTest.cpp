#include "relay/EasyServerSocket.h"

#include <gtest/gtest.h>

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/SocketError.h"
#include "loop/LoopTimer.h"
#include "tests/relay/ServerFixture.h"
#include "tests/support/Ports.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::LoopbackClient;
using support::PumpFor;
using support::PumpUntil;

using EasyServerSocketTest = ServerFixture;

// Opening, closing and the port.

TEST_F(EasyServerSocketTest, OpenWhileActiveAndCloseWhileInactiveDoNothing) {
  LoopbackClient client = Connect();
  const int port = server_.BoundPort();
  server_.Open();
  EXPECT_TRUE(server_.Active());
  EXPECT_EQ(server_.BoundPort(), port);
  EXPECT_EQ(server_.ClientCount(), 1) << "a second Open dropped the connections";

  server_.Close();
  server_.Close();
  EXPECT_FALSE(server_.Active());

  server_.Open();
  EXPECT_TRUE(server_.Active());
  LoopbackClient again = Connect();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connected", "connected"}));
}

TEST_F(EasyServerSocketTest, PortCannotChangeWhileActive) {
  EXPECT_NO_THROW(server_.SetPort(0)) << "writing the current value is allowed";
  try {
    server_.SetPort(4321);
    ADD_FAILURE() << "no ESocketError";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Can't change value while socket is active");
  }
  EXPECT_EQ(server_.Port(), 0);
  EXPECT_TRUE(server_.Active());
  LoopbackClient stillListening = Connect();

  server_.Close();
  server_.SetPort(4321);
  EXPECT_EQ(server_.Port(), 4321) << "taken while inactive";
}

TEST_F(EasyServerSocketTest, BindFailureLeavesItInactiveAndOpenTriesAgain) {
  TEasyServerSocket second(loop_);
  int port = 0;
  {
    support::PortHolder holder;
    port = holder.Port();
    second.SetPort(port);
    try {
      second.Open();
      ADD_FAILURE() << "no ESocketError";
    } catch (const ESocketError& e) {
      EXPECT_STREQ(e.what(), "Windows socket error: Address already in use (98), on API 'bind'");
    }
    EXPECT_FALSE(second.Active());
  }

  second.Open();
  EXPECT_TRUE(second.Active());
  EXPECT_EQ(second.BoundPort(), port);
}

TEST_F(EasyServerSocketTest, OpenWithoutAFreeDescriptorCannotCreateTheSocket) {
  TEasyServerSocket second(loop_);
  second.SetPort(0);
  // The failure is looked at only once descriptors are free again: UBSan's
  // type check opens a pipe and misreports when it cannot.
  std::exception_ptr failure;
  bool activeAfterFailure = true;
  {
    support::DescriptorLimit limit(static_cast<rlim_t>(support::LowestFreeDescriptor()));
    try {
      second.Open();
    } catch (...) {
      failure = std::current_exception();
    }
    activeAfterFailure = second.Active();
  }
  ASSERT_TRUE(failure) << "Open succeeded without a free descriptor";
  try {
    std::rethrow_exception(failure);
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Can't create new socket");
  } catch (...) {
    ADD_FAILURE() << "not an ESocketError";
  }
  EXPECT_FALSE(activeAfterFailure);

  second.Open();
  EXPECT_TRUE(second.Active());
}

struct IndexCase {
  const char* name;
  int index;
  const char* message;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class ClientsOutOfRange : public ServerFixture, public testing::WithParamInterface<IndexCase> {};

TEST_P(ClientsOutOfRange, RaisesListError) {
  LoopbackClient client = Connect();
  try {
    server_.Clients(GetParam().index);
    ADD_FAILURE() << "no EListError";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientsOutOfRange,
                         testing::Values(IndexCase{"Negative", -1, "List index out of bounds (-1)"},
                                         IndexCase{"JustPastTheEnd", 1, "List index out of bounds (1)"},
                                         IndexCase{"FarPastTheEnd", 5, "List index out of bounds (5)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connection events.

TEST_F(EasyServerSocketTest, ConnectedEventSeesTheNewConnectionCountedWithItsRecord) {
  LoopbackClient first = Connect();
  int countSeen = -1;
  bool lastEntry = false;
  bool recordInSlot = false;
  server_.OnClientConnected = [&](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                  TEasySocketInfo& info) {
    countSeen = sender.ClientCount();
    lastEntry = sender.Clients(countSeen - 1) == &socket;
    recordInSlot = TEasyServerSocket::InfoOf(socket) == &info && info.Socket == &socket;
    EXPECT_EQ(&sender, &server_);
    EXPECT_EQ(info.LastTime, kStartTick);
    EXPECT_EQ(info.RecvBuffer(), "");
    EXPECT_EQ(info.QueuedText(), "");
    EXPECT_FALSE(info.LoggedIn());
  };
  LoopbackClient second = Connect();

  EXPECT_EQ(countSeen, 2);
  EXPECT_TRUE(lastEntry);
  EXPECT_TRUE(recordInSlot);
}

// The same record comes with both events; the slot is already empty in the
// disconnected event, a Close made from it does nothing, and LoggedIn is
// cleared after it.
TEST_F(EasyServerSocketTest, OrderlyCloseRaisesDisconnectedWithTheSameRecord) {
  server_.OnClientConnected = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
    server_.SetLoggedIn(info, true);
    events_.push_back({"connected", &socket, &info});
  };
  bool slotEmpty = false;
  bool loggedInDuringEvent = false;
  server_.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
    slotEmpty = TEasyServerSocket::InfoOf(socket) == nullptr;
    loggedInDuringEvent = info.LoggedIn();
    events_.push_back({"disconnected", &socket, &info});
    socket.Close();
  };
  LoopbackClient client = Connect();
  client.Close();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(events_[0].socket, events_[1].socket);
  EXPECT_EQ(events_[0].info, events_[1].info);
  EXPECT_TRUE(slotEmpty);
  EXPECT_TRUE(loggedInDuringEvent);
  EXPECT_TRUE(failures_.empty());
}

// Closing takes the record out of its slot at once; its departure comes at
// the end of the turn with LoggedIn still set, cleared right after it.
TEST_F(EasyServerSocketTest, CloseOutsideAnEventDepartsWhenTheTurnEnds) {
  LoopbackClient first = Connect();
  TCustomWinSocket& firstSocket = Newest();
  TEasySocketInfo& firstInfo = NewestInfo();
  LoopbackClient second = Connect();
  TCustomWinSocket& secondSocket = Newest();
  server_.SetLoggedIn(firstInfo, true);
  std::vector<bool> firstLoggedIn;
  server_.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&) {
    firstLoggedIn.push_back(firstInfo.LoggedIn());
  };
  firstSocket.Close();
  secondSocket.Close();

  EXPECT_EQ(TEasyServerSocket::InfoOf(firstSocket), nullptr);
  EXPECT_TRUE(firstLoggedIn.empty()) << "the departure did not wait for the end of the turn";
  EXPECT_EQ(server_.FindUser(""), nullptr) << "a closing record is still routed to";
  EXPECT_EQ(server_.ClientCount(), 2);
  loop_.EndTurn();
  EXPECT_EQ(firstLoggedIn, (std::vector<bool>{true, false}));
  EXPECT_EQ(server_.ClientCount(), 0);
}

TEST_F(EasyServerSocketTest, ReadTouchesTheRecordAndCollectsTheBytes) {
  LoopbackClient client = Connect();
  TEasySocketInfo& info = NewestInfo();
  tick_.Set(kStartTick + 25000);
  client.Send("he\0llo"s);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return info.RecvBuffer().size() == 6; }));
  EXPECT_EQ(info.RecvBuffer(), "he\0llo"s);
  EXPECT_EQ(info.LastTime, kStartTick + 25000);
}

TEST_F(EasyServerSocketTest, BytesSentJustBeforeTheCloseAreCollectedBeforeDisconnected) {
  std::string collected;
  server_.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo& info) {
    collected = info.RecvBuffer();
  };
  LoopbackClient client = Connect();
  client.Send("unfinished \0packet"s);
  client.Close();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  EXPECT_EQ(collected, "unfinished \0packet"s);
}

// A reset is a departure like any other: the users who stay hear of it.
TEST_F(EasyServerSocketTest, PeerResetDepartsAndLeavesTheList) {
  LoopbackClient staying = Connect();
  LoopbackClient resetting = Connect();
  TCustomWinSocket* stayingSocket = server_.Clients(0);
  TCustomWinSocket* resettingSocket = server_.Clients(1);
  resetting.Reset();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == 1; }));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connected", "connected", "disconnected"}));
  EXPECT_EQ(events_.back().socket, resettingSocket);
  EXPECT_EQ(server_.Clients(0), stayingSocket);
  EXPECT_NE(TEasyServerSocket::InfoOf(*stayingSocket), nullptr);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// A failure that escapes the chat service's connect or disconnect handler
// goes to the loop's failure reporting; the server goes on serving.
TEST_F(EasyServerSocketTest, FailingConnectedHandlerIsReportedAndServingGoesOn) {
  server_.OnClientConnected = [](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&) {
    throw std::runtime_error("connected failed");
  };
  LoopbackClient first = Connect();
  ASSERT_EQ(failures_, std::vector<std::string>{"connected failed"});

  server_.OnClientConnected = nullptr;
  LoopbackClient second = Connect();
  TEasySocketInfo& info = NewestInfo();
  second.Send("still read");
  EXPECT_TRUE(PumpUntil(loop_, [&] { return info.RecvBuffer() == "still read"; }));
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(EasyServerSocketTest, FailingDisconnectedHandlerIsReportedAndTheConnectionStillGoes) {
  server_.OnClientDisconnected = [](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&) {
    throw std::runtime_error("disconnected failed");
  };
  LoopbackClient leaving = Connect();
  LoopbackClient staying = Connect();
  leaving.Close();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == 1; }));
  EXPECT_EQ(failures_, std::vector<std::string>{"disconnected failed"});
  staying.Send("x");
  EXPECT_TRUE(PumpUntil(loop_, [&] { return NewestInfo().RecvBuffer() == "x"; }));
}

// A send that fails closes the connection before it returns, and the
// connection departs like any other.
TEST_F(EasyServerSocketTest, FailedSendClosesTheConnectionAndItDeparts) {
  bool closedOnReturn = false;
  bool slotEmptyOnReturn = false;
  server_.OnClientConnected = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
    events_.push_back({"connected", &socket, &info});
    socket.SendText("greeting");
    closedOnReturn = socket.Closing();
    slotEmptyOnReturn = TEasyServerSocket::InfoOf(socket) == nullptr;
  };
  // Reset before the server accepts it: the first send meets the reset.
  LoopbackClient client(server_.BoundPort());
  client.Reset();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return !events_.empty() && server_.ClientCount() == 0; }));
  EXPECT_TRUE(closedOnReturn);
  EXPECT_TRUE(slotEmptyOnReturn);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// Close from inside a handler: the connection is closed and out of its slot
// when Close returns, keeps its place in the list, counted, and departs at
// the end of the turn, once, however often it is closed.
class CloseInsideHandler : public ServerFixture {
 protected:
  // Runs right after Close(target) inside the event.
  void ExpectClosedButListed(TCustomWinSocket& target, int index, int count) {
    ++checks_;
    EXPECT_EQ(Count("disconnected", &target), 0) << "the departure did not wait for the end of the turn";
    EXPECT_TRUE(target.Closing());
    EXPECT_EQ(server_.ClientCount(), count);
    EXPECT_EQ(server_.Clients(index), &target);
    EXPECT_EQ(TEasyServerSocket::InfoOf(target), nullptr);
    target.Close();
  }

  // Once the turn is over: departed once, out of the list, an orderly end
  // for its client, and no further event.
  void ExpectGoneAfterTheEvent(const TCustomWinSocket* target, LoopbackClient& client) {
    EXPECT_EQ(Count("disconnected", target), 1);
    for (int i = 0; i < server_.ClientCount(); ++i) EXPECT_NE(server_.Clients(i), target);
    EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
    client.Send("late bytes");
    const auto seen = events_.size();
    PumpFor(loop_, 50ms);
    EXPECT_EQ(events_.size(), seen);
    EXPECT_TRUE(failures_.empty());
  }

  int checks_ = 0;
};

TEST_F(CloseInsideHandler, OwnConnectedEvent) {
  LoopbackClient first = Connect();
  TCustomWinSocket* closed = nullptr;
  server_.OnClientConnected = [&](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                  TEasySocketInfo& info) {
    events_.push_back({"connected", &socket, &info});
    closed = &socket;
    socket.Close();
    ExpectClosedButListed(socket, 1, sender.ClientCount());
    EXPECT_EQ(sender.ClientCount(), 2);
  };
  LoopbackClient second(server_.BoundPort());

  ASSERT_TRUE(PumpUntil(loop_, [&] { return checks_ == 1; }));
  EXPECT_EQ(server_.ClientCount(), 1);
  ExpectGoneAfterTheEvent(closed, second);
}

TEST_F(CloseInsideHandler, AnotherConnectionsDisconnectedEvent) {
  LoopbackClient a = Connect();
  LoopbackClient b = Connect();
  LoopbackClient c = Connect();
  TCustomWinSocket* socketA = server_.Clients(0);
  TCustomWinSocket* socketB = server_.Clients(1);
  TCustomWinSocket* socketC = server_.Clients(2);
  server_.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
    events_.push_back({"disconnected", &socket, &info});
    if (&socket != socketA) return;
    socketB->Close();
    ExpectClosedButListed(*socketB, 1, 3);
  };
  a.Close();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return checks_ == 1; }));
  ASSERT_EQ(server_.ClientCount(), 1);
  EXPECT_EQ(server_.Clients(0), socketC);
  ExpectGoneAfterTheEvent(socketB, b);
}

TEST_F(CloseInsideHandler, TimerEvent) {
  LoopbackClient a = Connect();
  LoopbackClient b = Connect();
  TCustomWinSocket* socketA = server_.Clients(0);
  TCustomWinSocket* socketB = server_.Clients(1);
  LoopTimer timer(loop_, [&] {
    socketA->Close();
    ExpectClosedButListed(*socketA, 0, 2);
  });
  timer.Start(1, false);

  ASSERT_TRUE(PumpUntil(loop_, [&] { return checks_ == 1; }));
  ASSERT_EQ(server_.ClientCount(), 1);
  EXPECT_EQ(server_.Clients(0), socketB);
  ExpectGoneAfterTheEvent(socketA, a);
}

TEST_F(EasyServerSocketTest, CloseDeactivatesWithoutDisconnectedEvents) {
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  server_.Close();

  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.ClientCount(), 0);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connected", "connected", "connected"}));
  for (auto& client : clients) EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

TEST_F(EasyServerSocketTest, DestructionClosesEveryConnectionWithoutEvents) {
  std::vector<LoopbackClient> clients;
  {
    TEasyServerSocket other(loop_);
    other.OnClientDisconnected = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info) {
      events_.push_back({"disconnected", &socket, &info});
    };
    other.SetPort(0);
    other.Open();
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back(other.BoundPort());
      ASSERT_TRUE(PumpUntil(loop_, [&] { return other.ClientCount() == i + 1; }));
    }
  }
  EXPECT_TRUE(events_.empty());
  for (auto& client : clients) EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

// Received bytes not yet cut into packets may reach the cap but not pass it.
struct ReceiveCapCase {
  const char* name;
  std::size_t bytes;
  bool closes;
};

void PrintTo(const ReceiveCapCase& c, std::ostream* os) { *os << c.name; }

class ReceiveCap : public ServerFixture, public testing::WithParamInterface<ReceiveCapCase> {};

TEST_P(ReceiveCap, ClosesAClientThatSendsTooMuchWithoutATerminator) {
  LoopbackClient client = Connect();
  TCustomWinSocket& socket = Newest();
  TEasySocketInfo& info = NewestInfo();
  client.Send(std::string(GetParam().bytes, 'r'));

  if (GetParam().closes) {
    ASSERT_TRUE(PumpUntil(loop_, [&] {
      client.FlushOutput();
      return Kinds().size() == 2;
    }));
    EXPECT_EQ(events_[1].kind, "disconnected");
    EXPECT_EQ(events_[1].info, events_[0].info);
  } else {
    ASSERT_TRUE(PumpUntil(loop_, [&] {
      client.FlushOutput();
      return info.RecvBuffer().size() == GetParam().bytes;
    }));
    PumpFor(loop_, 20ms);
    EXPECT_TRUE(socket.Connected());
    EXPECT_EQ(Kinds(), std::vector<std::string>{"connected"});
  }
}

constexpr std::size_t kRecvCap = TServerLimits{}.maxRecvBuffer;
constexpr std::size_t kSendCap = TServerLimits{}.maxSendBuffer;

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveCap,
                         testing::Values(ReceiveCapCase{"ExactlyAtTheCap", kRecvCap, false},
                                         ReceiveCapCase{"OneBytePastIt", kRecvCap + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The packet loop stops at each poll until it is answered. Bytes behind a
// run of polls still count against the cap: a client must not grow its
// receive buffer past it by leading with polls.
TEST_F(EasyServerSocketTest, ReceiveCapHoldsWhenTheBytesComeBehindPolls) {
  LoopbackClient client = Connect();
  TEasySocketInfo& info = NewestInfo();
  const std::string polls(64, '\x07');
  const std::string bulk(2 * kRecvCap, 'r');
  client.Send(polls + bulk);

  // Either the cap closes the connection, or every byte has been read and
  // it stays open with more than the cap in its buffer.
  const auto closed = [&] { return Count("disconnected", events_[0].socket) == 1; };
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    client.FlushOutput();
    client.Available();
    return closed() || (client.UnsentBytes() == 0 && info.RecvBuffer().size() >= bulk.size());
  }));
  PumpFor(loop_, 50ms);
  EXPECT_TRUE(closed()) << "the connection holds " << info.RecvBuffer().size()
                        << " received bytes, more than the cap of " << kRecvCap;
}

// Polls are answered at the end of the turn.

// A poll read before another client's packet in the same batch is answered
// with that packet in the queue.
TEST_F(EasyServerSocketTest, APollAnswerCarriesWhatTheRestOfItsBatchQueued) {
  LoopbackClient poller = Connect();
  TEasySocketInfo& pollerInfo = NewestInfo();
  server_.SetLoggedIn(pollerInfo, true);
  LoopbackClient sender = Connect();
  // Both are in the server's socket buffers before the loop looks, so one
  // batch holds both, the poll first.
  poller.Send("\a");
  sender.Send("SendTo=All\r\nText=hi\r\n\a");
  EXPECT_EQ(loop_.RunOnce(1000), 2);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return poller.Available() >= 1; }));
  EXPECT_EQ(poller.Take(64), "SendTo=All\r\nText=hi\r\n\a\a");
  EXPECT_TRUE(failures_.empty());
}

// A debt that takes longer than 2^32 ms (49.7 days) to pay off leaves the
// loop asleep: the pause timer is not set to what is left of the wait past
// a 32-bit count of milliseconds.
TEST_F(EasyServerSocketTest, ADebtOfMonthsLeavesTheLoopAsleep) {
  TServerLimits limits;
  limits.senderBytesPerSecond = 1;
  limits.senderBurstBytes = 1;
  limits.packetCost = 0;
  limits.maxRecvBuffer = 8 << 20;
  server_.SetLimits(limits);
  LoopbackClient sender = Connect();
  // A debt of 4294968 bytes at a byte a second: paid off 2^32 + 704 ms on.
  std::string packet = "Text=";
  packet.append(4294969 - packet.size(), 'x');
  sender.Send(packet + "\a");
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    sender.FlushOutput();
    return server_.ThrottledPauses() > 0;
  }));
  EXPECT_EQ(PumpFor(loop_, 1500ms), 0) << "woken before the debt was paid";
}

// A client whose queue is near its cap and whose poll waits for the end of
// the turn gets its queue when a packet would pass the cap, and stays.
// (Backpressure would hold the packet back instead; it is off here.)
TEST_F(EasyServerSocketTest, AWaitingPollIsAnsweredBeforeItsQueuePassesTheCap) {
  TServerLimits limits;
  limits.queueSoftLimit = limits.maxSendBuffer;
  server_.SetLimits(limits);
  LoopbackClient poller = Connect();
  const TCustomWinSocket* pollerSocket = &Newest();
  TEasySocketInfo& pollerInfo = NewestInfo();
  server_.SetLoggedIn(pollerInfo, true);
  LoopbackClient sender = Connect();
  const std::string filler(kSendCap - 100, 'f');
  server_.SendTo(&pollerInfo, filler);
  const std::string packet = "SendTo=All\r\nText=" + std::string(200, 't') + "\r\n";
  poller.Send("\a");
  sender.Send(packet + "\a");
  EXPECT_EQ(loop_.RunOnce(1000), 2);

  ASSERT_EQ(Count("disconnected", pollerSocket), 0) << "closed at the cap";
  const std::string answer = filler + "\a\a";
  ASSERT_TRUE(PumpUntil(loop_, [&] { return poller.Available() >= answer.size(); }));
  EXPECT_TRUE(poller.Take(answer.size()) == answer) << "the queue and the poll's 0x07";
  EXPECT_EQ(pollerInfo.QueuedText(), packet + "\a");
  EXPECT_TRUE(failures_.empty());
}

// A nested loop, run from a handler, may read the same client again before
// the outer batch ends: its waiting poll is answered first, and the new
// poll gets an answer of its own.
TEST_F(EasyServerSocketTest, APollWaitingWhileANestedLoopReadsItsClientIsAnsweredFirst) {
  LoopbackClient poller = Connect();
  LoopbackClient nester = Connect();
  server_.OnReceivePacket = [&](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&, TStringList&) {
    poller.Send("\a");
    loop_.RunOnce(1000);
  };
  poller.Send("\a");
  nester.Send("Code=Nest\r\n\a");
  EXPECT_EQ(loop_.RunOnce(1000), 2);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return poller.Available() >= 2; }));
  PumpFor(loop_, 20ms);
  EXPECT_EQ(poller.Take(64), "\a\a") << "one answer for each poll";
  EXPECT_TRUE(failures_.empty());
}

// A connection closed while its poll waits leaves no answer behind, and no
// record for the end of the batch to touch.
TEST_F(EasyServerSocketTest, AConnectionClosedWhileItsPollWaitsIsNotAnswered) {
  LoopbackClient poller = Connect();
  TCustomWinSocket& pollerSocket = Newest();
  LoopbackClient closer = Connect();
  server_.OnReceivePacket = [&](TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&, TStringList&) {
    pollerSocket.Close();
  };
  poller.Send("\a");
  closer.Send("Code=Close\r\n\a");
  EXPECT_EQ(loop_.RunOnce(1000), 2);
  EXPECT_EQ(poller.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  EXPECT_EQ(poller.Received(), "") << "the waiting poll was answered";
  EXPECT_EQ(Count("disconnected", &pollerSocket), 1);
  EXPECT_TRUE(failures_.empty());
}

// A handler whose connection has closed may run a loop of its own (a modal
// box would), and whatever that loop dispatches may close more: nothing is
// freed before the outermost batch is over, so the handlers further up the
// stack, and the read handling they return into, still hold live objects.
// The sanitizer tree turns any use after free here into a failure.
struct NestedCloseCase {
  const char* name;
  // How the connection whose packet is being handled gets closed: by its
  // own handler before the nested loop, or by another client's packet, or
  // by a timer, inside it.
  enum class By { Itself, AnotherPacket, Timer } by;
};

void PrintTo(const NestedCloseCase& c, std::ostream* os) { *os << c.name; }

class NestedLoop : public ServerFixture, public testing::WithParamInterface<NestedCloseCase> {};

TEST_P(NestedLoop, RunFromAHandlerWhoseConnectionClosedFreesNothingUnderIt) {
  using By = NestedCloseCase::By;
  LoopbackClient nester = Connect();
  TCustomWinSocket& nesterSocket = Newest();
  LoopbackClient other = Connect();
  TCustomWinSocket& otherSocket = Newest();
  LoopTimer timer(loop_, [&] { nesterSocket.Close(); });
  int nested = 0;
  server_.OnReceivePacket = [&](TEasyServerSocket&, TCustomWinSocket& socket, TEasySocketInfo& info,
                                TStringList&) {
    if (&socket == &otherSocket) {
      nesterSocket.Close();
      return;
    }
    ++nested;
    if (GetParam().by == By::Itself) socket.Close();
    if (GetParam().by == By::AnotherPacket) other.Send("Code=Close\r\n\a");
    if (GetParam().by == By::Timer) timer.Start(1, false);
    // The other client closes its side too: its departure and removal are
    // due inside the nested loop, and must wait.
    other.Close();
    for (int i = 0; i < 20 && !(socket.Closing() && otherSocket.Closing()); ++i) loop_.RunOnce(50);
    EXPECT_TRUE(socket.Closing());
    EXPECT_TRUE(otherSocket.Closing());
    EXPECT_EQ(Count("disconnected", &socket), 0) << "a departure ran inside a nested loop";
    EXPECT_EQ(server_.ClientCount(), 2) << "a connection was removed under a handler";
    // The record and the connection are still the live objects.
    EXPECT_EQ(info.Socket, &socket);
    info.QueueText("nothing is sent on a closed connection");
    socket.SendText("nor here");
  };
  nester.Send("Code=Nest\r\nMore=packets\r\n\aSendTo=All\r\n\a\a");

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  EXPECT_EQ(nested, 1) << "the packets behind the closing one were handled";
  EXPECT_EQ(Count("disconnected", &nesterSocket), 1);
  EXPECT_EQ(Count("disconnected", &otherSocket), 1);
  EXPECT_EQ(nester.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  EXPECT_EQ(nester.Received(), "");
  EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedLoop,
                         testing::Values(NestedCloseCase{"ByItself", NestedCloseCase::By::Itself},
                                         NestedCloseCase{"ByAnotherClientsPacket", NestedCloseCase::By::AnotherPacket},
                                         NestedCloseCase{"ByATimer", NestedCloseCase::By::Timer}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
