#include "io/ServerSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/SocketError.h"
#include "io/TcpTransport.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopDriver.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::LoopbackClient;
using support::PumpFor;
using support::PumpUntil;

// The platform server socket on an ephemeral loopback port, with a log of
// the events it raises. Handlers are left unassigned unless a test sets them.
class ServerSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.SetPort(0);
    server_.SetActive(true);
    server_.OnClientConnect = [this](TServerSocket&, TCustomWinSocket& socket) { Log("connect", socket); };
    server_.OnClientDisconnect = [this](TServerSocket&, TCustomWinSocket& socket) {
      Log("disconnect", socket);
    };
    loop_.SetFailureSink([this](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        failures_.push_back(e.what());
      }
    });
  }

  void Log(const std::string& what, TCustomWinSocket& socket) { log_.push_back({what, &socket}); }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& entry : log_) kinds.push_back(entry.kind);
    return kinds;
  }

  // Connects a client and steps the loop until the server has accepted it.
  LoopbackClient Connect(LoopbackClient::Options options = {}) {
    const int before = server_.ActiveConnections();
    LoopbackClient client(server_.BoundPort(), options);
    EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == before + 1; }));
    return client;
  }
  TCustomWinSocket& Newest() { return *server_.Connections(server_.ActiveConnections() - 1); }
  // A client with a small receive window, and its connection's send buffer
  // small too, so that the server's socket fills up early.
  LoopbackClient ConnectSlowReader() {
    LoopbackClient client = Connect({.receiveBuffer = 4096});
    const int small = 16 * 1024;
    setsockopt(Newest().SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return client;
  }

  struct Entry {
    std::string kind;
    TCustomWinSocket* socket;
  };

  support::DescriptorLeakCheck leaks_;
  EventLoop loop_;
  TServerSocket server_{loop_};
  std::vector<Entry> log_;
  std::vector<std::string> failures_;
};

TEST_F(ServerSocketTest, ConnectEventComesAfterTheConnectionJoinedTheList) {
  LoopbackClient first = Connect();
  int countSeen = -1;
  TCustomWinSocket* lastSeen = nullptr;
  void* slotSeen = &countSeen;
  server_.OnClientConnect = [&](TServerSocket& sender, TCustomWinSocket& socket) {
    countSeen = sender.ActiveConnections();
    lastSeen = sender.Connections(countSeen - 1);
    slotSeen = socket.Data();
    Log("connect", socket);
  };
  LoopbackClient second = Connect();

  EXPECT_EQ(countSeen, 2);
  EXPECT_EQ(lastSeen, log_.back().socket);
  EXPECT_EQ(slotSeen, nullptr) << "the record slot starts empty";
  EXPECT_NE(server_.Connections(0), server_.Connections(1));

  // Interactive traffic: small writes must not wait for Nagle's algorithm.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  getsockopt(lastSeen->SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
  EXPECT_NE(noDelay, 0);
}

// A read event is raised again only once the connection has been read from;
// a handler that leaves the bytes is not called over and over.
TEST_F(ServerSocketTest, ReadEventWaitsForTheConnectionToBeRead) {
  int reads = 0;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket&) { ++reads; };
  LoopbackClient client = Connect();
  TCustomWinSocket& connection = Newest();

  const std::string bytes = "a\0b\x07\xff"s;
  client.Send(bytes);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return reads == 1; }));
  PumpFor(loop_, 50ms);
  EXPECT_EQ(reads, 1);

  EXPECT_EQ(connection.ReceiveText(), bytes) << "every byte as sent, NUL and 0x07 included";
  EXPECT_EQ(connection.ReceiveText(), "") << "nothing waits";
  client.Send("c");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return reads == 2; }));
  EXPECT_EQ(connection.ReceiveText(), "c");
}

// Bytes that arrive after the read event counted what waits are left for
// the next read event.
TEST_F(ServerSocketTest, ReceiveTextTakesWhatWaitedWhenTheEventCame) {
  LoopbackClient client = Connect();
  std::vector<std::string> reads;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket& socket) {
    if (reads.empty()) client.Send("second");
    reads.emplace_back(socket.ReceiveText());
  };
  client.Send("first");

  ASSERT_TRUE(PumpUntil(loop_, [&] { return reads.size() == 2; }));
  EXPECT_EQ(reads, (std::vector<std::string>{"first", "second"}));
}

struct OrderlyCloseCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

void PrintTo(const OrderlyCloseCase& c, std::ostream* os) { *os << c.name; }

class ServerSocketOrderlyClose : public ServerSocketTest,
                                 public testing::WithParamInterface<OrderlyCloseCase> {};

// The peer's end of data is a disconnect of its own, after the reads of the
// bytes before it, and never a read event.
TEST_P(ServerSocketOrderlyClose, ReadsWhatCameBeforeAndThenDisconnects) {
  std::string received;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket& socket) {
    received += socket.ReceiveText();
    Log("read", socket);
  };
  LoopbackClient client = Connect();
  client.Send(GetParam().bytes);
  client.Close();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 0; }));
  EXPECT_EQ(received, GetParam().bytes);
  EXPECT_EQ(Kinds(), GetParam().events);
  EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSocketOrderlyClose,
    testing::Values(OrderlyCloseCase{"AfterBytes", "packet\x07", {"connect", "read", "disconnect"}},
                    OrderlyCloseCase{"WithoutBytes", "", {"connect", "disconnect"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
  const char* name;
  bool handlerAssigned;
  bool handlerClearsCode;
  std::vector<std::string> failures;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ServerSocketReset : public ServerSocketTest, public testing::WithParamInterface<ResetCase> {};

// A reset is a connection failure: the error event with the system's code,
// then the connection is closed. A code the handler leaves non-zero becomes
// an "Asynchronous socket error" for the application's reporting.
TEST_P(ServerSocketReset, RaisesTheErrorAndClosesTheConnection) {
  std::vector<std::pair<TErrorEvent, int>> errors;
  if (GetParam().handlerAssigned) {
    server_.OnClientError = [&](TServerSocket&, TCustomWinSocket& socket, TErrorEvent event, int& code) {
      errors.emplace_back(event, code);
      Log("error", socket);
      if (GetParam().handlerClearsCode) code = 0;
    };
  }
  LoopbackClient client = Connect();
  client.Reset();

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 0; }));
  if (GetParam().handlerAssigned) {
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "error", "disconnect"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, TErrorEvent::eeDisconnect);
    EXPECT_EQ(errors[0].second, ECONNRESET);
  } else {
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "disconnect"}));
  }
  EXPECT_EQ(failures_, GetParam().failures);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSocketReset,
    testing::Values(ResetCase{"HandlerClearsCode", true, true, {}},
                    ResetCase{"HandlerLeavesCode", true, false, {"Asynchronous socket error 104"}},
                    ResetCase{"NoHandler", false, false, {"Asynchronous socket error 104"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Close from a handler takes effect at once: the connection is closed, its
// transport gone, sends and receives do nothing, and it stays counted. Its
// disconnect comes at the end of the turn, and then it is removed.
TEST_F(ServerSocketTest, CloseInsideAReadHandlerDepartsAtTheEndOfTheTurn) {
  LoopbackClient client = Connect();
  LoopbackClient other = Connect();
  int reads = 0;
  server_.OnClientClose = [this](TServerSocket&, TCustomWinSocket& socket) { Log("close", socket); };
  server_.OnClientRead = [&](TServerSocket& sender, TCustomWinSocket& socket) {
    ++reads;
    socket.Close();
    EXPECT_EQ(log_.back().kind, "close") << "the owner hears of the close before Close returns";
    EXPECT_TRUE(socket.Closing());
    EXPECT_FALSE(socket.Connected());
    EXPECT_EQ(sender.ActiveConnections(), 2);
    EXPECT_EQ(sender.Connections(0), &socket);
    socket.Close();
    socket.SendText("never");
    EXPECT_EQ(socket.ReceiveText(), "");
    EXPECT_EQ(socket.PendingOutput(), 0u);
    Log("handler done", socket);
  };
  client.Send("bytes");

  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "connect", "close", "handler done", "disconnect"}));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  EXPECT_EQ(client.Received(), "");
  EXPECT_EQ(server_.Connections(0), log_[1].socket) << "the other connection keeps its place";
}

// A departure that closes further connections does not nest: they join the
// list and depart after it, in the order of their closes, however long the
// chain.
TEST_F(ServerSocketTest, DeparturesThatCloseOthersRunOneAfterAnother) {
  constexpr int kCount = 40;
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < kCount; ++i) clients.push_back(Connect());
  std::vector<TCustomWinSocket*> departed;
  int depth = 0;
  int deepest = 0;
  server_.OnClientDisconnect = [&](TServerSocket& sender, TCustomWinSocket& socket) {
    deepest = std::max(deepest, ++depth);
    departed.push_back(&socket);
    // Each departure closes the next older connection.
    for (int i = sender.ActiveConnections() - 1; i > 0; --i) {
      if (sender.Connections(i) == &socket) sender.Connections(i - 1)->Close();
    }
    --depth;
  };
  std::vector<TCustomWinSocket*> newestFirst;
  for (int i = kCount - 1; i >= 0; --i) newestFirst.push_back(server_.Connections(i));
  Newest().Close();
  loop_.EndTurn();

  EXPECT_EQ(deepest, 1) << "a departure ran inside another";
  EXPECT_EQ(departed, newestFirst);
  EXPECT_EQ(server_.ActiveConnections(), 0) << "removed once the departures were done";
}

// Without draining, closing a socket that holds unread bytes makes Linux
// answer with a reset, and the peer loses what the server had sent.
TEST_F(ServerSocketTest, ClosingWithUnreadBytesStillDeliversWhatWasSent) {
  int reads = 0;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket&) { ++reads; };
  server_.OnClientConnect = [](TServerSocket&, TCustomWinSocket& socket) { socket.SendText("welcome"); };
  LoopbackClient client = Connect();
  client.Send(std::string(4000, 'u'));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return reads == 1; }));

  Newest().Close();
  EXPECT_EQ(client.ReadExactly(7, support::kPatience), "welcome");
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

// The socket takes only part of a large send; the rest goes out in order,
// ahead of what a later send hands over.
TEST_F(ServerSocketTest, SendTextKeepsOrderWhenTheSocketTakesOnlyPart) {
  LoopbackClient client = ConnectSlowReader();
  TCustomWinSocket& connection = Newest();

  std::string bulk(2 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 251);
  connection.SendText(bulk);
  ASSERT_GT(connection.PendingOutput(), 0u) << "the socket took everything; the test shows nothing";
  connection.SendText("tail");

  const std::size_t total = bulk.size() + 4;
  ASSERT_TRUE(PumpUntil(loop_, [&] { return client.Available() >= total; }));
  EXPECT_TRUE(client.Received() == bulk + "tail") << "bytes out of order or lost";
  EXPECT_EQ(connection.PendingOutput(), 0u);
  EXPECT_TRUE(connection.Connected());
}

// Pieces handed to one send come out as one text: a cut inside the second
// piece keeps the part of it not yet taken, the pieces after it, and then
// what a later send hands over.
TEST_F(ServerSocketTest, SendPiecesKeepsOrderWhenTheSocketTakesOnlyPart) {
  LoopbackClient client = ConnectSlowReader();
  TCustomWinSocket& connection = Newest();

  const std::string head = "head:";
  std::string bulk(2 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 251);
  const TSendPiece first[] = {{head, nullptr}, {bulk, nullptr}, {"", nullptr}, {"\a", nullptr}};
  connection.SendPieces(first);
  ASSERT_GT(connection.PendingOutput(), 1u) << "the cut must fall inside the bulk piece";
  ASSERT_LT(connection.PendingOutput(), bulk.size()) << "the cut must fall inside the bulk piece";
  const TSendPiece later[] = {{"tail", nullptr}, {"\a", nullptr}};
  connection.SendPieces(later);

  const std::string expected = head + bulk + "\a" + "tail\a";
  ASSERT_TRUE(PumpUntil(loop_, [&] { return client.Available() >= expected.size(); }));
  EXPECT_TRUE(client.Received() == expected) << "bytes out of order or lost";
  EXPECT_EQ(connection.PendingOutput(), 0u);
}

// Unsent output may reach the cap but not pass it; passing it closes the
// connection through the ordinary close, and the client sees an orderly end.
TEST_F(ServerSocketTest, UnsentOutputPastTheCapClosesTheConnection) {
  LoopbackClient client = ConnectSlowReader();
  TCustomWinSocket& connection = Newest();

  connection.SendText(std::string(3 << 20, 'a'));
  const std::size_t pending = connection.PendingOutput();
  ASSERT_GT(pending, 0u);
  const std::size_t cap = server_.MaxUnsentOutput();
  // The copy kept costs its bytes and one piece; the next copy joins it.
  ASSERT_EQ(connection.OutputCost(), pending + TCustomWinSocket::kPieceCost);
  ASSERT_LT(connection.OutputCost(), cap);
  connection.SendText(std::string(cap - connection.OutputCost(), 'b'));
  EXPECT_TRUE(connection.Connected()) << "exactly at the cap";
  EXPECT_EQ(connection.OutputCost(), cap);

  connection.SendText("c");
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(connection.PendingOutput(), 0u);
  loop_.EndTurn();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(server_.ActiveConnections(), 0);

  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  EXPECT_GT(client.Received().size(), 0u);
  EXPECT_EQ(client.Received().find_first_not_of('a'), std::string::npos)
      << "only bytes the socket had taken arrive";
}

// A close of the server's own writes what the socket had not taken yet,
// in order, before the connection ends, and takes no more than the closing
// deadline over it; a close for what the connection cost drops it.
struct KeptOutputCase {
  const char* name;
  TCloseCause cause;
  bool kept;
};

class ServerSocketKeptOutput : public ServerSocketTest, public testing::WithParamInterface<KeptOutputCase> {};

TEST_P(ServerSocketKeptOutput, TheLastOutputGoesOutOnlyAfterAClosingOfTheServersOwn) {
  support::FakeTick tick(1000);
  LoopbackClient client = ConnectSlowReader();
  TCustomWinSocket& connection = Newest();
  std::string bulk(1 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 251);
  connection.SendText(bulk);
  connection.SendText("last words");
  ASSERT_GT(connection.PendingOutput(), 0u) << "the socket took everything; the test shows nothing";

  connection.Close(GetParam().cause);
  EXPECT_EQ(connection.PendingOutput(), 0u);
  loop_.EndTurn();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "disconnect"})) << "the connection departs at once";
  EXPECT_EQ(server_.ActiveConnections(), 0);
  EXPECT_EQ(server_.Unlisted().Closing(), GetParam().kept ? 1u : 0u);

  EXPECT_TRUE(PumpUntil(loop_, [&] {
    client.Available();
    return client.Ending() != LoopbackClient::End::Open;
  }));
  EXPECT_EQ(client.Ending(), LoopbackClient::End::Orderly);
  if (GetParam().kept) {
    EXPECT_TRUE(client.Received() == bulk + "last words") << "bytes lost or out of order: " << client.Received().size();
  } else {
    EXPECT_LT(client.Received().size(), bulk.size());
    EXPECT_TRUE(client.Received() == bulk.substr(0, client.Received().size())) << "only what the socket had taken";
  }
  EXPECT_EQ(server_.Unlisted().Closing(), 0u);
  EXPECT_EQ(server_.Counters().sentBytes, client.Received().size());
}

INSTANTIATE_TEST_SUITE_P(Causes, ServerSocketKeptOutput,
                         testing::Values(KeptOutputCase{"Logout", TCloseCause::Normal, true},
                                         KeptOutputCase{"Displaced", TCloseCause::Displaced, true},
                                         KeptOutputCase{"Idle", TCloseCause::Idle, true},
                                         KeptOutputCase{"QueueCap", TCloseCause::QueueCap, false},
                                         KeptOutputCase{"Flooding", TCloseCause::Flooding, false},
                                         KeptOutputCase{"ReceiveCap", TCloseCause::ReceiveCap, false},
                                         KeptOutputCase{"Evicted", TCloseCause::Evicted, false},
                                         KeptOutputCase{"Shutdown", TCloseCause::Shutdown, false}),
                         [](const testing::TestParamInfo<KeptOutputCase>& info) { return info.param.name; });

// A peer that reads nothing keeps the descriptor only until the closing
// deadline; one that goes away ends the farewell at once.
TEST_F(ServerSocketTest, KeptOutputWaitsNoLongerThanTheClosingDeadline) {
  support::FakeTick tick(1000);
  LoopbackClient stalled = ConnectSlowReader();
  Newest().SendText(std::string(1 << 20, 's'));
  ASSERT_GT(Newest().PendingOutput(), 0u);
  Newest().Close(TCloseCause::Displaced);
  loop_.EndTurn();
  LoopbackClient gone = ConnectSlowReader();
  Newest().SendText(std::string(1 << 20, 'g'));
  ASSERT_GT(Newest().PendingOutput(), 0u);
  Newest().Close(TCloseCause::Idle);
  loop_.EndTurn();
  ASSERT_EQ(server_.Unlisted().Closing(), 2u);

  gone.Reset();
  EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Closing() == 1; }));
  tick.Advance(TUnlistedTransports::kClosingMs - 1);
  PumpFor(loop_, 700ms);
  EXPECT_EQ(server_.Unlisted().Closing(), 1u) << "closed before its time";
  tick.Advance(1);
  EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Closing() == 0; }));
  EXPECT_NE(stalled.WaitForEnd(support::kPatience), LoopbackClient::End::Open);
}

TEST_F(ServerSocketTest, DeactivationClosesEveryConnectionWithoutEvents) {
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());

  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.ActiveConnections(), 0);
  EXPECT_EQ(server_.BoundPort(), 0);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "connect", "connect"}));
  for (auto& client : clients) EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

// Out of descriptors, accept fails. The listener must not spin the loop, the
// open connections are still served, and the pending connection is accepted
// once a descriptor is free again.
TEST_F(ServerSocketTest, OutOfDescriptorsTheListenerWaitsWithoutSpinning) {
  std::string served;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket& socket) { served += socket.ReceiveText(); };
  LoopbackClient existing = Connect();
  LoopbackClient pending(server_.BoundPort());

  const int reserve = support::LowestFreeDescriptor();
  const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(placeholder, reserve);
  // Results are checked once descriptors are free again: UBSan's type check
  // opens a pipe and misreports when it cannot.
  int events = 0;
  int listedWhileShort = 0;
  std::string servedWhileShort;
  bool acceptedOnceFree = false;
  {
    // No descriptor below the limit is free while the placeholder holds its one.
    support::DescriptorLimit limit(static_cast<rlim_t>(placeholder) + 1);
    existing.Send("still served");
    events = PumpFor(loop_, 300ms);
    listedWhileShort = server_.ActiveConnections();
    servedWhileShort = served;
    close(placeholder);
    acceptedOnceFree = static_cast<bool>(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 2; }));
  }
  EXPECT_LE(events, 30) << "the loop spun on a listener it cannot accept from";
  EXPECT_EQ(listedWhileShort, 1);
  EXPECT_EQ(servedWhileShort, "still served");
  EXPECT_TRUE(acceptedOnceFree);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "connect"}));
}

// A transport that decodes more than it hands out at once, as a TLS
// transport does with a record: it takes all the socket has, returns a few
// bytes per read, and tells that it holds the rest. No readiness reports
// those bytes; the connection must read them all the same.
class HoardingTransport final : public TTransport {
 public:
  explicit HoardingTransport(int fd) : tcp_(fd) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override {
    if (held_.empty()) {
      char bytes[4096];
      const TIoResult result = tcp_.Read(bytes);
      if (result.status != TIoResult::Status::Done) return result;
      held_.assign(bytes, result.bytes);
    }
    const std::size_t count = std::min({held_.size(), into.size(), std::size_t{3}});
    held_.copy(into.data(), count);
    held_.erase(0, count);
    return {TIoResult::Status::Done, count, 0};
  }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  bool HasBufferedInput() const override { return !held_.empty(); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override { return tcp_.Interest(wantRead, wantWrite); }
  void Close() override { tcp_.Close(); }

 private:
  TTcpTransport tcp_;
  std::string held_;
};

// A further listener feeds the same connection list, each connection telling
// which listener took it, and its transport comes from the listener's
// factory: bytes the transport holds are read without a readiness for them.
TEST_F(ServerSocketTest, FurtherListenerWithItsOwnTransportFeedsTheSameList) {
  const int listener = server_.AddListener(0, [](int fd) { return std::make_unique<HoardingTransport>(fd); });
  std::string received;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket& socket) {
    received += socket.ReceiveText();
  };
  LoopbackClient plain = Connect();
  LoopbackClient hoarded(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 2; }));
  EXPECT_EQ(server_.Connections(0)->Listener(), 0);
  EXPECT_EQ(server_.Connections(1)->Listener(), listener);

  const std::string bytes = "abcdefghijklmnopqrstuvwxyz";
  hoarded.Send(bytes);
  EXPECT_TRUE(PumpUntil(loop_, [&] { return received.size() >= bytes.size(); }))
      << "bytes the transport held were never read: " << received;
  EXPECT_EQ(received, bytes);

  // Deactivation closes every listener; a further one is not opened again.
  const int port = server_.ListenerPort(listener);
  server_.SetActive(false);
  EXPECT_EQ(hoarded.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  server_.SetActive(true);
  EXPECT_THROW(LoopbackClient{port}, std::runtime_error) << "the further listener outlived the deactivation";
}

// Unsent output keeps a shared buffer alive only for a large part of it; a
// few bytes of a large buffer are copied, so that output never holds much
// more memory than the cap counts.
TEST_F(ServerSocketTest, UnsentOutputCopiesSmallPartsOfLargeBuffers) {
  LoopbackClient client = ConnectSlowReader();
  TCustomWinSocket& connection = Newest();
  connection.SendText(std::string(1 << 20, 'a'));
  ASSERT_GT(connection.PendingOutput(), 0u) << "the socket took everything; the test shows nothing";

  auto buffer = std::make_shared<const std::string>(64 * 1024, 'b');
  const std::size_t size = buffer->size();
  {
    const TSendPiece few[] = {{std::string_view(*buffer).substr(0, 100), buffer, size}};
    connection.SendPieces(few);
  }
  EXPECT_EQ(buffer.use_count(), 1) << "100 bytes kept 64 KiB alive";
  {
    const TSendPiece many[] = {{std::string_view(*buffer).substr(0, size / 2), buffer, size}};
    connection.SendPieces(many);
  }
  EXPECT_EQ(buffer.use_count(), 2) << "half of the buffer was copied";

  const std::size_t total = (1 << 20) + 100 + size / 2;
  ASSERT_TRUE(PumpUntil(loop_, [&] { return client.Available() >= total; }));
  EXPECT_TRUE(client.Received() == std::string(1 << 20, 'a') + std::string(100 + size / 2, 'b'));
  EXPECT_EQ(buffer.use_count(), 1) << "the written output still holds the buffer";
}

// A restart listens at once on a port whose connections of the earlier run
// are still in TIME-WAIT.
TEST_F(ServerSocketTest, ReopensOnAPortWithConnectionsInTimeWait) {
  server_.OnClientRead = [](TServerSocket&, TCustomWinSocket& socket) { socket.Close(); };
  const int port = server_.BoundPort();
  LoopbackClient client = Connect();
  client.Send("bye");
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    client.Available();
    return client.Ending() == LoopbackClient::End::Orderly;
  }));
  // The server closed first, so its side of the connection waits in TIME-WAIT.
  server_.SetActive(false);
  server_.SetPort(port);
  EXPECT_NO_THROW(server_.SetActive(true));
  EXPECT_EQ(server_.BoundPort(), port);
}

// A transport with a handshake each way: the peer must say "hello" before
// the connection exists, and is told "bye" when it closes, which it answers
// with "ok".
class GreetingTransport final : public TTransport {
 public:
  explicit GreetingTransport(int fd) : tcp_(fd) {}
  int Handle() const override { return tcp_.Handle(); }
  // What came right behind the greeting is read first.
  TIoResult Read(std::span<char> into) override {
    if (rest_.empty()) return tcp_.Read(into);
    const std::size_t count = rest_.copy(into.data(), into.size());
    rest_.erase(0, count);
    return {TIoResult::Status::Done, count, 0};
  }
  bool HasBufferedInput() const override { return !rest_.empty(); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override { return tcp_.Interest(wantRead, wantWrite); }
  THandshake Handshake() override {
    return Heard("hello") ? THandshake::Ready : closed_ ? THandshake::Finished : THandshake::Waiting;
  }
  bool StartClosing(TCloseCause) override {
    const TSendPiece bye{"bye", nullptr};
    tcp_.Write({&bye, 1}, 0);
    return true;
  }
  bool FinishClosing() override { return Heard("ok") || closed_; }
  void Close() override { tcp_.Close(); }

 private:
  bool Heard(std::string_view word) {
    char bytes[64];
    const TIoResult result = tcp_.Read(bytes);
    if (result.status == TIoResult::Status::Done) heard_.append(bytes, result.bytes);
    if (result.status == TIoResult::Status::Ended || result.status == TIoResult::Status::Failed) closed_ = true;
    const std::size_t at = heard_.find(word);
    if (at == std::string::npos) return false;
    rest_ = heard_.substr(at + word.size());
    heard_.clear();
    return true;
  }

  TTcpTransport tcp_;
  std::string heard_;
  std::string rest_;
  bool closed_ = false;
};

// A connection exists only once its transport's opening handshake is done;
// a peer that never finishes it is closed at the deadline, and one in its
// closing handshake is kept apart from the list until it answers or its
// time is up.
TEST_F(ServerSocketTest, HandshakesRunOutsideTheConnectionList) {
  support::FakeTick tick(1000);
  const int listener = server_.AddListener(0, [](int fd) { return std::make_unique<GreetingTransport>(fd); });
  LoopbackClient silent(server_.ListenerPort(listener));
  LoopbackClient polite(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Opening() == 2; }));
  EXPECT_EQ(server_.ActiveConnections(), 0);

  polite.Send("hel");
  PumpFor(loop_, 50ms);
  EXPECT_EQ(server_.ActiveConnections(), 0);
  polite.Send("lo");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  EXPECT_EQ(Kinds(), std::vector<std::string>{"connect"});

  // The silent one is closed once the opening time is up, and only then.
  tick.Advance(TUnlistedTransports::kOpeningMs - 1);
  PumpFor(loop_, 700ms);
  EXPECT_EQ(silent.Available(), 0u);
  EXPECT_EQ(silent.Ending(), LoopbackClient::End::Open);
  tick.Advance(1);
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    silent.Available();
    return silent.Ending() != LoopbackClient::End::Open;
  }));

  // Closing: the connection leaves the list, its transport says goodbye and
  // waits for the answer.
  Newest().Close();
  EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 0 && polite.Available() >= 3; }));
  EXPECT_EQ(polite.Take(3), "bye");
  EXPECT_EQ(server_.Unlisted().Closing(), 1u);
  PumpFor(loop_, 50ms);
  EXPECT_EQ(polite.Ending(), LoopbackClient::End::Open);
  polite.Send("ok");
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    polite.Available();
    return polite.Ending() != LoopbackClient::End::Open;
  }));
  EXPECT_EQ(server_.Unlisted().Closing(), 0u);

  // One that never answers is closed when the closing time is up.
  LoopbackClient mute(server_.ListenerPort(listener));
  mute.Send("hello");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  Newest().Close();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Closing() == 1; }));
  tick.Advance(TUnlistedTransports::kClosingMs);
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    mute.Available();
    return mute.Ending() != LoopbackClient::End::Open;
  }));
  EXPECT_EQ(server_.Unlisted().Closing(), 0u);

  // Bytes sent with the greeting are read without waiting for more.
  std::string received;
  server_.OnClientRead = [&](TServerSocket&, TCustomWinSocket& socket) { received += socket.ReceiveText(); };
  LoopbackClient eager(server_.ListenerPort(listener));
  eager.Send("hellonow");
  EXPECT_TRUE(PumpUntil(loop_, [&] { return received == "now"; })) << "bytes behind the handshake were stranded";

  // Deactivation waits for no handshake.
  LoopbackClient late(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Opening() == 1; }));
  server_.SetActive(false);
  EXPECT_EQ(server_.Unlisted().Opening(), 0u);
  EXPECT_NE(late.WaitForEnd(support::kPatience), LoopbackClient::End::Open);
}

// At the limit a newcomer takes the place of the transport longest in its
// opening handshake, so silent peers cannot keep every later one out; an
// established connection is never the one to go, and with only those the
// newcomer is refused. Counts per address follow handshakes and
// connections alike.
TEST_F(ServerSocketTest, AtTheLimitTheOldestHandshakeMakesRoom) {
  const int listener = server_.AddListener(0, [](int fd) { return std::make_unique<GreetingTransport>(fd); });
  server_.SetMaxClients(3);
  LoopbackClient connected(server_.ListenerPort(listener));
  connected.Send("hello");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  std::vector<LoopbackClient> silent;
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back(server_.ListenerPort(listener));
    ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.Counters().listeners[1].accepted == std::uint64_t(i) + 2; }));
  }
  EXPECT_EQ(server_.Unlisted().Opening(), 2u);
  EXPECT_EQ(server_.Counters().listeners[1].evicted, 2u);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    silent[i].Available();
    EXPECT_EQ(silent[i].Ending() != LoopbackClient::End::Open, i < 2) << "handshake " << i;
  }
  EXPECT_EQ(server_.LiveFrom(TPeerAddress::Parse("127.0.0.1")), 3u);

  // The two left finish theirs: three connections, no handshake to close.
  for (std::size_t i = 2; i < silent.size(); ++i) silent[i].Send("hello");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 3; }));
  LoopbackClient refused(server_.ListenerPort(listener));
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    refused.Available();
    return refused.Ending() != LoopbackClient::End::Open;
  }));
  EXPECT_EQ(server_.Counters().listeners[1].refused[static_cast<std::size_t>(TRefusal::MaxClients)], 1u);
  EXPECT_EQ(server_.ActiveConnections(), 3);
}

// A transport whose every handshake step takes a millisecond of the loop,
// and is done once the peer has sent a byte; it notes the turn of each step.
class CostlyHandshakeTransport final : public TTransport {
 public:
  CostlyHandshakeTransport(int fd, const EventLoop& loop, std::vector<std::uint64_t>& turns)
      : tcp_(fd), loop_(loop), turns_(turns) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override { return tcp_.Read(into); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override { return tcp_.Interest(wantRead, wantWrite); }
  THandshake Handshake() override {
    turns_.push_back(loop_.Turns());
    const auto until = std::chrono::steady_clock::now() + 1ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    char byte;
    const TIoResult result = tcp_.Read({&byte, 1});
    if (result.status == TIoResult::Status::Done) return THandshake::Ready;
    return result.status == TIoResult::Status::WouldBlock ? THandshake::Waiting : THandshake::Finished;
  }
  bool StartClosing(TCloseCause) override { return false; }
  bool FinishClosing() override { return true; }
  void Close() override { tcp_.Close(); }

 private:
  TTcpTransport tcp_;
  const EventLoop& loop_;
  std::vector<std::uint64_t>& turns_;
};

// Handshakes that all wait at once take turns: each turn starts them only
// until its share of time is spent, so that it ends and answers what it
// read, and the next turns bring the rest, every one of them.
TEST_F(ServerSocketTest, HandshakesTakeOnlyTheirShareOfATurn) {
  std::vector<std::uint64_t> turns;
  const int listener = server_.AddListener(
      0, [&](int fd) { return std::make_unique<CostlyHandshakeTransport>(fd, loop_, turns); });
  const int clients = 12;
  std::vector<LoopbackClient> waiting;
  for (int i = 0; i < clients; ++i) {
    waiting.emplace_back(server_.ListenerPort(listener));
    waiting.back().Send("x");
  }
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == clients; }));
  std::vector<int> steps;
  for (std::size_t i = 0; i < turns.size();) {
    const std::size_t first = i;
    while (i < turns.size() && turns[i] == turns[first]) ++i;
    steps.push_back(static_cast<int>(i - first));
  }
  // Each step takes a millisecond or more: a turn has time for this many.
  const auto most = TUnlistedTransports::kTurnShare / 1ms;
  EXPECT_LE(*std::max_element(steps.begin(), steps.end()), most) << turns.size() << " steps";
  EXPECT_GE(steps.size(), static_cast<std::size_t>(clients / most));
  EXPECT_EQ(server_.Unlisted().Opening(), 0u);
}

// A transport whose farewell the peer never takes: it always holds output,
// and counts how often it is asked to go on closing.
class StuckFarewellTransport final : public TTransport {
 public:
  StuckFarewellTransport(int fd, int& attempts) : tcp_(fd), attempts_(attempts) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override { return tcp_.Read(into); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  // Writable never comes, as if the peer's window were shut.
  std::uint32_t Interest(bool wantRead, bool) const override { return wantRead ? tcp_.Interest(true, false) : 0u; }
  bool HasPendingOutput() const override { return true; }
  bool StartClosing(TCloseCause) override { return true; }
  bool FinishClosing() override {
    ++attempts_;
    return false;
  }
  void Close() override { tcp_.Close(); }

 private:
  TTcpTransport tcp_;
  int& attempts_;
};

// A closing transport with output still to write is not woken by what the
// peer keeps sending, which nobody reads until that output is out.
TEST_F(ServerSocketTest, AClosingTransportThatOwesOutputIgnoresInput) {
  int attempts = 0;
  const int listener =
      server_.AddListener(0, [&attempts](int fd) { return std::make_unique<StuckFarewellTransport>(fd, attempts); });
  LoopbackClient client(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  Newest().Close();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Closing() == 1; }));
  client.Send(std::string(1000, 'x'));
  PumpFor(loop_, 200ms);
  EXPECT_EQ(attempts, 0) << "unread input woke the closing transport again and again";
}

// Where a transport's end throws: the first step of its farewell, a later
// one, or the close itself, right away or after the farewell.
enum class Throws { StartClosing, FinishClosing, CloseAtOnce, CloseAfterFarewell };

class ThrowingFarewellTransport final : public TTransport {
 public:
  ThrowingFarewellTransport(int fd, Throws where) : tcp_(fd), where_(where) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override { return tcp_.Read(into); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override { return tcp_.Write(pieces, skip); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override { return tcp_.Interest(wantRead, wantWrite); }
  // A farewell under way has something to write, so write readiness
  // drives it on at once.
  bool HasPendingOutput() const override { return farewell_; }
  bool StartClosing(TCloseCause) override {
    if (where_ == Throws::StartClosing) throw std::runtime_error("farewell failed");
    farewell_ = where_ != Throws::CloseAtOnce;
    return farewell_;
  }
  bool FinishClosing() override {
    if (where_ == Throws::FinishClosing) throw std::runtime_error("farewell failed");
    return true;
  }
  // The descriptor is left to the destructor.
  void Close() override {
    if (where_ == Throws::CloseAtOnce || where_ == Throws::CloseAfterFarewell)
      throw std::runtime_error("farewell failed");
    tcp_.Close();
  }

 private:
  TTcpTransport tcp_;
  Throws where_;
  bool farewell_ = false;
};

struct ThrowingFarewellCase {
  const char* name;
  Throws where;
};

class ServerSocketThrowingFarewell : public ServerSocketTest,
                                     public testing::WithParamInterface<ThrowingFarewellCase> {};

// Whatever throws while a transport ends, the close completes: the
// connection leaves routing and departs before its owner frees what it
// kept for it, the descriptor goes, and the failure is reported once. The
// owner here forgets, at the departure, the check a connection waits for,
// as the chat service does with a login's; a verdict that comes later must
// find nothing of a freed record.
TEST_P(ServerSocketThrowingFarewell, TheCloseCompletesAndTheFailureIsReportedOnce) {
  support::FakeTick tick(1000);
  struct Record {
    bool loggedIn = false;
  };
  std::vector<std::unique_ptr<Record>> records;
  std::vector<Record*> awaiting;
  std::vector<std::string> closed;
  server_.OnClientConnect = [&](TServerSocket&, TCustomWinSocket& socket) {
    records.push_back(std::make_unique<Record>());
    socket.SetData(records.back().get());
    Log("connect", socket);
  };
  server_.OnClientClose = [&](TServerSocket&, TCustomWinSocket& socket) {
    closed.push_back(socket.Listener() == 0 ? "plain" : "throwing");
  };
  server_.OnClientDisconnect = [&](TServerSocket&, TCustomWinSocket& socket) {
    std::erase(awaiting, static_cast<Record*>(socket.Data()));
    Log("disconnect", socket);
  };
  server_.OnClientRemoved = [&](TServerSocket&, TCustomWinSocket& socket) {
    std::erase_if(records, [&](const auto& record) { return record.get() == socket.Data(); });
  };
  const Throws where = GetParam().where;
  const int listener = server_.AddListener(
      0, [where](int fd) { return std::make_unique<ThrowingFarewellTransport>(fd, where); });
  LoopbackClient client(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  TCustomWinSocket& throwing = Newest();
  awaiting.push_back(static_cast<Record*>(throwing.Data()));
  LoopbackClient other = Connect();

  EXPECT_NO_THROW(throwing.Close());
  EXPECT_FALSE(throwing.Connected());
  // Another close in the same turn frees every closed connection with it.
  Newest().Close();
  loop_.EndTurn();
  EXPECT_EQ(closed, (std::vector<std::string>{"throwing", "plain"}));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"connect", "connect", "disconnect", "disconnect"}));
  EXPECT_EQ(server_.ActiveConnections(), 0);
  EXPECT_TRUE(records.empty());
  // The verdict comes.
  for (Record* record : awaiting) record->loggedIn = true;
  EXPECT_TRUE(awaiting.empty()) << "a departed connection still waits for its verdict";

  // The deadline is never reached here: the transport goes at once.
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    client.Available();
    return client.Ending() != LoopbackClient::End::Open && server_.Unlisted().Closing() == 0;
  }));
  PumpFor(loop_, 100ms);
  EXPECT_EQ(failures_, std::vector<std::string>{"farewell failed"});
  EXPECT_EQ(server_.Live(), 0u);

  // Stopping the server closes one as well, and nothing leaves it.
  LoopbackClient last(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  EXPECT_NO_THROW(server_.SetActive(false));
  EXPECT_EQ(server_.ActiveConnections(), 0);
  EXPECT_NE(last.WaitForEnd(support::kPatience), LoopbackClient::End::Open);
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerSocketThrowingFarewell,
                         testing::Values(ThrowingFarewellCase{"StartClosing", Throws::StartClosing},
                                         ThrowingFarewellCase{"FinishClosing", Throws::FinishClosing},
                                         ThrowingFarewellCase{"CloseAtOnce", Throws::CloseAtOnce},
                                         ThrowingFarewellCase{"CloseAfterFarewell", Throws::CloseAfterFarewell}),
                         [](const testing::TestParamInfo<ThrowingFarewellCase>& info) { return info.param.name; });

// A factory owns the descriptor it is given: one that throws has closed
// it, and the number may be another descriptor's by the time the listener
// hears of it (any thread may open one), which must stay open.
TEST_F(ServerSocketTest, AFactoryThatThrowsLeavesTheDescriptorClosedOnce) {
  int spare[2];
  ASSERT_EQ(pipe2(spare, O_CLOEXEC), 0);
  int taken = -1;
  const int listener = server_.AddListener(0, [&](int fd) -> std::unique_ptr<TTransport> {
    // Unwound after the transport: the number is taken again at once.
    struct Reopen {
      int fd;
      int spare;
      int& taken;
      ~Reopen() { taken = dup3(spare, fd, O_CLOEXEC); }
    } reopen{fd, spare[0], taken};
    const auto transport = std::make_unique<TTcpTransport>(fd);
    throw std::runtime_error("no transport for it");
  });
  LoopbackClient client(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !failures_.empty(); }));
  ASSERT_GE(taken, 0) << "dup3 failed";
  EXPECT_EQ(failures_, std::vector<std::string>{"no transport for it"});
  EXPECT_NE(fcntl(taken, F_GETFD), -1) << "the listener closed the number again";
  EXPECT_NE(client.WaitForEnd(support::kPatience), LoopbackClient::End::Open);
  EXPECT_EQ(server_.ActiveConnections(), 0);
  EXPECT_EQ(server_.Live(), 0u);
  close(taken);
  close(spare[0]);
  close(spare[1]);
}

// A transport whose reads take the peer's bytes and hand out none, but
// leave an answer of its own to write (a TLS key update's): it goes out on
// write readiness when the socket lets it.
class AnsweringTransport final : public TTransport {
 public:
  AnsweringTransport(int fd, std::string& written) : tcp_(fd), written_(written) {}
  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override {
    const TIoResult result = tcp_.Read(into);
    if (result.status != TIoResult::Status::Done) return result;
    answer_ += "answer;";
    return {TIoResult::Status::WouldBlock, 0, 0};
  }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override {
    if (!answer_.empty()) {
      written_ += answer_;
      answer_.clear();
    }
    return tcp_.Write(pieces, skip);
  }
  bool HasPendingOutput() const override { return !answer_.empty(); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override {
    return tcp_.Interest(wantRead, wantWrite || HasPendingOutput());
  }
  void Close() override { tcp_.Close(); }

 private:
  TTcpTransport tcp_;
  std::string answer_;
  std::string& written_;
};

TEST_F(ServerSocketTest, OutputAReadLeftTheTransportIsWrittenOnWriteReadiness) {
  std::string written;
  const int listener =
      server_.AddListener(0, [&written](int fd) { return std::make_unique<AnsweringTransport>(fd, written); });
  server_.OnClientRead = [](TServerSocket&, TCustomWinSocket& socket) { socket.ReceiveText(); };
  LoopbackClient client(server_.ListenerPort(listener));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
  client.Send("key update");
  EXPECT_TRUE(PumpUntil(loop_, [&] { return written == "answer;"; })) << "the answer waits: " << written;
}

}  // namespace
