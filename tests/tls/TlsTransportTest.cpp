#include "tls/TlsTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "io/SendPiece.h"
#include "tests/support/FakeTick.h"
#include "tests/support/Patience.h"
#include "tests/tls/TestCertificate.h"
#include "tests/tls/TlsTestClient.h"
#include "tls/TlsContext.h"

namespace {

// A connected pair of non-blocking TCP descriptors on loopback.
struct SocketPair {
  int server = -1;
  int client = -1;
};

SocketPair ConnectedPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  SocketPair pair;
  pair.client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  pair.server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  close(listener);
  const int on = 1;
  setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return pair;
}

bool Readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

// Waits a little for bytes on fd: loopback delivers at once, but not
// within the same instruction.
void AwaitReadable(int fd, int ms = 1000) {
  pollfd watched{fd, POLLIN, 0};
  poll(&watched, 1, ms);
}

// Bytes waiting in fd's receive queue.
std::size_t Queued(int fd) {
  int count = 0;
  EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
  return static_cast<std::size_t>(count);
}

// Waits until fd's receive queue holds size bytes: what loopback has yet
// to deliver of them would otherwise reach a read that follows.
void AwaitQueued(int fd, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (Queued(fd) < size && std::chrono::steady_clock::now() < deadline) AwaitReadable(fd, 10);
  ASSERT_GE(Queued(fd), size);
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

class TlsTransportTest : public testing::Test {
 protected:
  void Open(int clientMaxVersion = 0) {
    const SocketPair pair = ConnectedPair();
    serverFd_ = pair.server;
    clientFd_ = pair.client;
    server_ = context_.Accept(pair.server);
    client_ = std::make_unique<TTlsTestClient>(pair.client, certificate_.CertFile(), clientMaxVersion);
  }
  // Pumps both ends until the server's handshake is no longer waiting (and
  // the client's has ended too); the server's outcome.
  THandshake Connect() {
    THandshake server = THandshake::Waiting;
    int client = 0;
    for (int round = 0; round < 200 && (server == THandshake::Waiting || client == 0); ++round) {
      if (client == 0) client = client_->Handshake();
      if (server == THandshake::Waiting) server = server_->Handshake();
      if (server == THandshake::Waiting || client == 0) {
        // Either end that waits may be the one to go on: a
        // HelloRetryRequest adds a round trip.
        pollfd ends[] = {{server == THandshake::Waiting ? serverFd_ : -1, POLLIN, 0},
                         {client == 0 ? clientFd_ : -1, POLLIN, 0}};
        poll(ends, 2, 1000);
      }
    }
    return server;
  }
  void Established(int clientMaxVersion = 0) {
    Open(clientMaxVersion);
    ASSERT_EQ(Connect(), THandshake::Ready);
    // The session ticket that follows a TLS 1.3 handshake.
    if (clientMaxVersion == 0) AwaitReadable(clientFd_);
    client_->ReadAvailable();
  }
  // Everything the server reads until nothing more comes.
  std::string ServerReadsAll(std::size_t bufferSize = 64 * 1024) {
    std::string got;
    std::vector<char> buffer(bufferSize);
    for (int round = 0; round < 1000; ++round) {
      const TIoResult result = server_->Read(buffer);
      if (result.status == TIoResult::Status::Done) {
        got.append(buffer.data(), result.bytes);
        continue;
      }
      if (result.status != TIoResult::Status::WouldBlock) break;
      AwaitReadable(serverFd_, 50);
      if (!Readable(serverFd_)) break;
    }
    return got;
  }
  // Writes every byte of the pieces from skip on, the client reading as it
  // goes, until the client has them all; the records it received for them.
  // The client may have some of them already (received counts them).
  int WriteAll(const std::vector<std::string>& texts, std::size_t skip, std::size_t expected = 0) {
    std::vector<TSendPiece> pieces;
    if (expected == 0) {
      for (const std::string& text : texts) expected += text.size();
      expected += client_->received.size() - skip;
    }
    for (const std::string& text : texts) pieces.push_back({text, nullptr});
    const int before = client_->RecordsReceived();
    std::size_t piece = 0;
    const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
    while (client_->received.size() < expected) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << client_->received.size() << " of " << expected << " bytes arrived";
        break;
      }
      if (piece < pieces.size() || server_->HasPendingOutput()) {
        const TIoResult result = server_->Write(std::span<const TSendPiece>(pieces).subspan(piece), skip);
        EXPECT_NE(result.status, TIoResult::Status::Failed);
        if (result.status == TIoResult::Status::Failed) break;
        skip += result.bytes;
        while (piece < pieces.size() && skip >= pieces[piece].bytes.size()) skip -= pieces[piece++].bytes.size();
        if (server_->HasPendingOutput()) {
          EXPECT_TRUE(server_->Interest(true, false) & EPOLLOUT) << "records kept without asking to write";
        }
      }
      AwaitReadable(clientFd_);
      client_->ReadAvailable();
    }
    return client_->RecordsReceived() - before;
  }

  TTestCertificate certificate_;
  TTlsContext context_{certificate_.CertFile(), certificate_.KeyFile()};
  std::unique_ptr<TTransport> server_;
  std::unique_ptr<TTlsTestClient> client_;
  int serverFd_ = -1;
  int clientFd_ = -1;
};

TEST_F(TlsTransportTest, BytesCrossBothWaysAfterTheHandshake) {
  Established();
  EXPECT_STREQ(SSL_get_version(client_->Ssl()), "TLSv1.3");
  ASSERT_EQ(client_->Write("Code=Login\r\nUserID=ann\x07"), 23);
  EXPECT_EQ(ServerReadsAll(), "Code=Login\r\nUserID=ann\x07");
  EXPECT_EQ(WriteAll({"UserID=ann\r\nCode=OkLogin\r\n\x07"}, 0), 1);
  EXPECT_EQ(client_->received, "UserID=ann\r\nCode=OkLogin\r\n\x07");
}

// Records read ahead are decrypted into a small buffer piece by piece: the
// rest waits in OpenSSL, not in the socket, and is reported as buffered.
TEST_F(TlsTransportTest, DecryptedBytesThatWaitAreReportedWithoutReadiness) {
  Established();
  std::string sent;
  for (char letter : {'x', 'y', 'z'}) {
    const std::string record(1000, letter);
    ASSERT_EQ(client_->Write(record), 1000);
    sent += record;
  }
  AwaitReadable(serverFd_);
  char small[100];
  TIoResult result = server_->Read(small);
  ASSERT_EQ(result.status, TIoResult::Status::Done);
  std::string got(small, result.bytes);
  EXPECT_FALSE(Readable(serverFd_)) << "the records should all be in OpenSSL's buffer";
  while (server_->HasBufferedInput()) {
    result = server_->Read(small);
    ASSERT_EQ(result.status, TIoResult::Status::Done);
    got.append(small, result.bytes);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(server_->Read(small).status, TIoResult::Status::WouldBlock);
}

struct PiecesCase {
  const char* name;
  std::vector<std::string> pieces;
  std::size_t skip;
  int mostRecords;
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class TlsPieces : public TlsTransportTest, public testing::WithParamInterface<PiecesCase> {};

// Small pieces share a record; a large one is cut into records; what the
// client reads is the pieces from skip on, in order.
TEST_P(TlsPieces, ArriveWholeInFewRecords) {
  Established();
  const PiecesCase& c = GetParam();
  std::string expected;
  for (const std::string& piece : c.pieces) expected += piece;
  expected.erase(0, c.skip);
  const int records = WriteAll(c.pieces, c.skip);
  EXPECT_EQ(client_->received, expected);
  EXPECT_LE(records, c.mostRecords);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPieces,
    testing::Values(PiecesCase{"SkipAndEmptyPieces", {"hello", "", " world", ""}, 2, 1},
                    PiecesCase{"ThousandPackets", std::vector<std::string>(1000, "Text=m\x07"), 0, 1},
                    PiecesCase{"OneLargePiece", {Pattern(40000)}, 0, 3},
                    PiecesCase{"SmallAroundLarge", {"abc", Pattern(20000), "def\x07"}, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that reads little: the server keeps at most the record it made
// and asks to write; nothing is lost or reordered.
TEST_F(TlsTransportTest, BackPressureLosesNothing) {
  Established();
  // Above loopback's segment size, or the sender waits out a persist timer
  // for every window.
  const int small = 128 * 1024;
  setsockopt(serverFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(clientFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string payload = Pattern(8 << 20);
  const TSendPiece piece{payload, nullptr};
  const TIoResult first = server_->Write({&piece, 1}, 0);
  ASSERT_EQ(first.status, TIoResult::Status::Done);
  EXPECT_LT(first.bytes, payload.size()) << "the kernel took it all: no back pressure";
  WriteAll({payload}, first.bytes, payload.size());
  EXPECT_EQ(client_->received.size(), payload.size());
  EXPECT_TRUE(client_->received == payload) << "bytes lost or reordered";
}

// Every key update the peer asks for is answered with one of ours; a peer
// that asks and never reads must not pile our answers up without bound.
TEST_F(TlsTransportTest, APeerThatAsksForKeyUpdatesAndReadsNothingIsCutOff) {
  Established();
  // The client's receive buffer stays as it is, which it fills by not
  // reading; the server's send buffer is small, so its answers soon wait.
  const int small = 4096;
  setsockopt(serverFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  char buffer[256];
  TIoResult result{};
  int asked = 0;
  for (; asked < 100000 && result.status != TIoResult::Status::Failed; ++asked) {
    ASSERT_EQ(SSL_key_update(client_->Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    // A byte of data now and then, or OpenSSL itself refuses a long run.
    if (asked % 16 == 0) {
      ASSERT_EQ(client_->Write("x"), 1);
    } else {
      ASSERT_EQ(client_->Handshake(), 1);
    }
    if (asked % 64 != 63) continue;
    AwaitReadable(serverFd_);
    do result = server_->Read(buffer);
    while (result.status == TIoResult::Status::Done);
  }
  EXPECT_EQ(result.status, TIoResult::Status::Failed) << asked << " key updates asked for and answered";
}

// Key updates asked for in a flood and all waiting before the server reads:
// one read answers no more of them than a peer may ask for in a second,
// takes nothing after them and fails.
TEST_F(TlsTransportTest, AFloodOfKeyUpdatesIsCutOffAfterAFewAnswers) {
  Established();
  const int asked = 200;
  for (int i = 0; i < asked; ++i) {
    ASSERT_EQ(SSL_key_update(client_->Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(client_->Handshake(), 1);
  }
  ASSERT_EQ(client_->Write("after\x07"), 6);
  // Each update is a record of 27 bytes; the data's is 28.
  AwaitQueued(serverFd_, asked * 27 + 28);
  char buffer[256];
  EXPECT_EQ(server_->Read(buffer).status, TIoResult::Status::Failed);
  EXPECT_EQ(server_->EndCause(), TCloseCause::ProtocolError) << "told apart from a reset";
  server_->Close();
  AwaitReadable(clientFd_);
  client_->ReadAvailable();
  EXPECT_GE(client_->KeyUpdatesReceived(), TTlsTransport::kMostKeyUpdatesPerSecond);
  EXPECT_LE(client_->KeyUpdatesReceived(), TTlsTransport::kMostKeyUpdatesPerSecond + 1);
}

// Key updates that the peer spreads out pass, but OpenSSL would read them
// for as long as they come: one read takes a bounded share of those that
// wait, and the readiness the rest keeps up brings them all, answered.
TEST_F(TlsTransportTest, OneReadTakesABoundedShareOfTheKeyUpdatesThatWait) {
  Established();
  const int roomy = 1 << 20;
  setsockopt(serverFd_, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  setsockopt(clientFd_, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  // Each update is a record of 27 bytes: three reads' worth of them.
  const std::size_t record = 27;
  const int asked = static_cast<int>(3 * TTlsTransport::kMostReadPerCall / record);
  for (int i = 0; i < asked; ++i) {
    ASSERT_EQ(SSL_key_update(client_->Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(client_->Handshake(), 1);
  }
  AwaitQueued(serverFd_, asked * record);
  // A second between any two updates the server counts.
  support::FakeTick tick;
  tick.StepEachReading(1000);
  char buffer[256];
  int reads = 0;
  for (; reads < 10 && Queued(serverFd_) > 0; ++reads) {
    const std::size_t before = Queued(serverFd_);
    EXPECT_EQ(server_->Read(buffer).status, TIoResult::Status::WouldBlock);
    EXPECT_LE(before - Queued(serverFd_), TTlsTransport::kMostReadPerCall);
    EXPECT_FALSE(server_->HasBufferedInput()) << "part of a record waits, which only the socket completes";
  }
  EXPECT_GE(reads, 3);
  EXPECT_EQ(Queued(serverFd_), 0u);
  ASSERT_EQ(client_->Write("after\x07"), 6);
  EXPECT_EQ(ServerReadsAll(), "after\x07");
  // OpenSSL answers the last update with the next record it writes.
  WriteAll({"answer\x07"}, 0);
  EXPECT_EQ(client_->KeyUpdatesReceived(), asked);
}

TEST_F(TlsTransportTest, OurCloseSendsCloseNotifyAfterWhatIsOwed) {
  Established();
  EXPECT_EQ(WriteAll({"Code=IDinUse\r\n\x07"}, 0), 1);
  bool more = server_->StartClosing(TCloseCause::Displaced);
  for (int round = 0; round < 100 && more; ++round) more = !server_->FinishClosing();
  server_->Close();
  AwaitReadable(clientFd_);
  client_->ReadAvailable();
  EXPECT_EQ(client_->received, "Code=IDinUse\r\n\x07");
  EXPECT_TRUE(client_->CloseNotified());
}

// How the peer ends, and what the server's reads then say: the status, and
// the cause the transport gives when the peer broke the protocol. Bytes
// that came just before the end are handed out first.
struct EndCase {
  const char* name;
  void (*end)(TTlsTestClient& client);
  TIoResult::Status status;
  std::optional<TCloseCause> cause;
  int clientMaxVersion = 0;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TlsEnds : public TlsTransportTest, public testing::WithParamInterface<EndCase> {};

TEST_P(TlsEnds, AreReportedAfterTheLastBytes) {
  Established(GetParam().clientMaxVersion);
  ASSERT_EQ(client_->Write("last\x07"), 5);
  GetParam().end(*client_);
  AwaitReadable(serverFd_);
  char buffer[1024];
  std::string got;
  TIoResult result{};
  for (int round = 0; round < 100; ++round) {
    result = server_->Read(buffer);
    if (result.status == TIoResult::Status::Done) {
      got.append(buffer, result.bytes);
      continue;
    }
    if (result.status != TIoResult::Status::WouldBlock) break;
    // An end that never comes fails the test at once.
    AwaitReadable(serverFd_);
    if (!Readable(serverFd_)) break;
  }
  EXPECT_EQ(got, "last\x07");
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(server_->EndCause(), GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsEnds,
    testing::Values(EndCase{"CloseNotify", [](TTlsTestClient& c) { c.SendCloseNotify(); }, TIoResult::Status::Ended,
                            std::nullopt},
                    EndCase{"EndOfStreamWithoutCloseNotify",
                            [](TTlsTestClient& c) { shutdown(c.Handle(), SHUT_WR); }, TIoResult::Status::Ended,
                            std::nullopt},
                    EndCase{"ForgedRecord",
                            [](TTlsTestClient& c) {
                              const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'F');
                              EXPECT_EQ(send(c.Handle(), forged.data(), forged.size(), 0), 37);
                            },
                            TIoResult::Status::Failed, TCloseCause::ProtocolError},
                    // Renegotiation is off: asking for it ends the connection.
                    EndCase{"Renegotiation",
                            [](TTlsTestClient& c) {
                              ASSERT_EQ(SSL_renegotiate(c.Ssl()), 1);
                              EXPECT_EQ(c.Handshake(), 0);  // the new ClientHello is out
                            },
                            TIoResult::Status::Failed, TCloseCause::ProtocolError, TLS1_2_VERSION},
                    EndCase{"Reset", [](TTlsTestClient& c) { c.Reset(); }, TIoResult::Status::Failed, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients that never make a TLS connection: the handshake ends without one,
// and the transport closes cleanly (the sanitizer tree checks for leaks).
TEST_F(TlsTransportTest, PlaintextIsRefused) {
  Open();
  const std::string login = "Code=Login\r\nUserID=ann\x07";
  ASSERT_EQ(send(clientFd_, login.data(), login.size(), 0), static_cast<ssize_t>(login.size()));
  AwaitReadable(serverFd_);
  EXPECT_EQ(server_->Handshake(), THandshake::Finished);
  server_->StartClosing(TCloseCause::Normal);
  server_->Close();
  char answer[256];
  AwaitReadable(clientFd_);
  const ssize_t size = recv(clientFd_, answer, sizeof answer, 0);
  ASSERT_GE(size, 0);
  // The end, or an alert record before it; never a greeting.
  if (size > 0) {
    EXPECT_EQ(answer[0], '\x15') << std::string(answer, static_cast<std::size_t>(size));
  }
}

// The transport owns its descriptor from the call on, as a listener's
// factory must: when OpenSSL cannot make the connection (here for want of
// a context), the descriptor is closed, and the peer sees the end.
TEST(TlsTransportOwnership, TheDescriptorIsClosedWhenNoConnectionCanBeMade) {
  const SocketPair pair = ConnectedPair();
  EXPECT_THROW(TTlsTransport(pair.server, nullptr), std::bad_alloc);
  AwaitReadable(pair.client);
  char byte;
  EXPECT_EQ(recv(pair.client, &byte, 1, 0), 0) << "the server's end is still open";
  close(pair.client);
}

TEST_F(TlsTransportTest, Tls11IsRefused) {
  Open(TLS1_1_VERSION);
  EXPECT_EQ(Connect(), THandshake::Finished);
  EXPECT_TRUE(client_->Failed());
}

TEST_F(TlsTransportTest, ResetOrEndMidHandshakeFinishesIt) {
  for (const bool reset : {true, false}) {
    Open();
    ASSERT_EQ(client_->Handshake(), 0);  // the ClientHello is out
    if (reset) client_->Reset();
    client_.reset();
    AwaitReadable(serverFd_);
    THandshake outcome = THandshake::Waiting;
    for (int round = 0; round < 10 && outcome == THandshake::Waiting; ++round) {
      outcome = server_->Handshake();
      AwaitReadable(serverFd_);
    }
    EXPECT_EQ(outcome, THandshake::Finished) << (reset ? "reset" : "end");
    EXPECT_FALSE(server_->StartClosing(TCloseCause::Normal) && !server_->FinishClosing());
    server_.reset();
  }
}

}  // namespace
