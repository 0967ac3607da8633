/*
 * Tests the client TLS transport over local socket pairs: against the project's server transport,
 * then against a bare OpenSSL server that misbehaves on purpose. The sockets do not block and both
 * ends run in one thread, so the helpers step one end, then the other, then poll briefly, until
 * both are done or a deadline passes. The fixture shares its certificates across a suite and gives
 * each test its own contexts and transports. Three tables of cases cover which certificates a
 * client accepts, which settings files it refuses and with what message, and which server
 * behaviour ends a connection.
 */
#include "tls/TlsClientContext.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/SendPiece.h"
#include "tests/support/FakeTick.h"
#include "tests/support/Patience.h"
#include "tests/tls/TestCertificate.h"
#include "tls/TlsContext.h"
#include "tls/TlsTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Repeats the letters a to w. As 23 shares no factor with a power of two, a lost or swapped block
// of such a size shows: byte 16384 is 'i' (16384 % 23 is 8), not the 'a' of byte 0.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// Waits a little for any of the descriptors to be ready as asked.
void AwaitEither(int first, short firstEvents, int second, short secondEvents) {
  // poll ignores a negative descriptor, which is how callers leave a side out. The result is not
  // needed, since callers try their operation again whatever woke them, at the latest after 10 ms.
  pollfd ends[] = {{first, firstEvents, 0}, {second, secondEvents, 0}};
  poll(ends, 2, 10);
}

// Asks the transport what to wait for, as TLS may need the socket's other direction than the one
// the caller wants, and turns its epoll flags into poll's.
short PollEvents(const TTransport& transport, bool wantWrite) {
  const std::uint32_t interest = transport.Interest(true, wantWrite);
  return static_cast<short>((interest & EPOLLIN ? POLLIN : 0) | (interest & EPOLLOUT ? POLLOUT : 0));
}

// Drives both handshakes until neither waits; their outcomes.
std::pair<THandshake, THandshake> HandshakeBoth(TTransport& client, TTransport& server) {
  THandshake clientState = THandshake::Waiting;
  THandshake serverState = THandshake::Waiting;
  const auto deadline = Clock::now() + support::kPatience;
  while ((clientState == THandshake::Waiting || serverState == THandshake::Waiting) && Clock::now() < deadline) {
    // A side is stepped only while it waits, so that its outcome is not overwritten by a further
    // call.
    if (clientState == THandshake::Waiting) clientState = client.Handshake();
    if (serverState == THandshake::Waiting) serverState = server.Handshake();
    // A side that gave up leaves the other waiting for an end it reads.
    AwaitEither(clientState == THandshake::Waiting ? client.Handle() : -1, PollEvents(client, false),
                serverState == THandshake::Waiting ? server.Handle() : -1, PollEvents(server, false));
  }
  // Past the deadline a side may still be Waiting, which fails the caller's expectation instead of
  // hanging the test.
  return {clientState, serverState};
}

// What one side reads until it would block, and how its reading stopped.
TIoResult::Status ReadAvailable(TTransport& transport, std::string& into) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const TIoResult result = transport.Read(buffer);
    // WouldBlock, an end and a failure all stop the loop; what was read before them is already in
    // into.
    if (result.status != TIoResult::Status::Done) return result.status;
    into.append(buffer.data(), result.bytes);
  }
}

// Writes every byte of bytes from one side while the other reads; what the
// other received, once it has as many bytes or its reading stopped.
std::string Carry(TTransport& from, TTransport& to, const std::string& bytes) {
  std::string got;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + support::kPatience;
  while (got.size() < bytes.size() && Clock::now() < deadline) {
    // When every byte has been accepted the transport may still hold output; a Write of zero
    // pieces then lets it carry on sending.
    if (sent < bytes.size() || from.HasPendingOutput()) {
      const TSendPiece piece{std::string_view(bytes).substr(sent), nullptr};
      const TIoResult written = from.Write({&piece, sent < bytes.size() ? 1u : 0u}, 0);
      EXPECT_NE(written.status, TIoResult::Status::Failed) << "after " << sent << " bytes";
      if (written.status == TIoResult::Status::Failed) break;
      // WouldBlock leaves sent alone, so the next round offers the same remaining bytes again.
      if (written.status == TIoResult::Status::Done) sent += written.bytes;
    }
    // Reading in every round makes room for the writer. Both ends share this thread, so bytes that
    // outgrow the socket's buffer would otherwise stall until the deadline.
    const TIoResult::Status reading = ReadAvailable(to, got);
    EXPECT_EQ(reading, TIoResult::Status::WouldBlock) << "after " << got.size() << " bytes";
    if (reading != TIoResult::Status::WouldBlock) break;
    AwaitEither(from.Handle(), PollEvents(from, sent < bytes.size()), to.Handle(), POLLIN);
  }
  return got;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Our client transport against our own server transport, over a socket
// pair.
class TlsClientTest : public testing::Test {
 protected:
  // One CA and its certificate for localhost serve the whole suite.
  static void SetUpTestSuite() {
    // The CA comes first, because issuing the second certificate reads the CA's files.
    authority_ = std::make_unique<TTestCertificate>(TTestCertificate::Authority{}, "relay test CA");
    serverCertificate_ = std::make_unique<TTestCertificate>(*authority_, "localhost");
  }
  static void TearDownTestSuite() {
    serverCertificate_.reset();
    authority_.reset();
  }

  void Open(const TTlsContext& server, const TTlsClientContext& client, const std::string& host) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    // The server transport gets pair[0] and the client transport pair[1]; a call replaces the
    // transports of an earlier one.
    server_ = server.Accept(pair[0]);
    client_ = client.Connect(pair[1], host);
  }
  // Leaves client_ and server_ ready to carry bytes. It may be called again within a test for a
  // fresh connection, as the test of closing does for each direction.
  void Established() {
    Open(serverContext_, clientContext_, "localhost");
    const auto [client, server] = HandshakeBoth(*client_, *server_);
    ASSERT_EQ(client, THandshake::Ready) << client_->FailureReason();
    ASSERT_EQ(server, THandshake::Ready);
  }

  // Derived fixtures inherit SetUpTestSuite, so gtest makes and drops these anew for each suite
  // that uses them.
  static inline std::unique_ptr<TTestCertificate> authority_;
  static inline std::unique_ptr<TTestCertificate> serverCertificate_;
  // Built with each test's fixture, which is after SetUpTestSuite, so the certificate files exist
  // by then.
  TTlsContext serverContext_{serverCertificate_->CertFile(), serverCertificate_->KeyFile()};
  // The settings are the CA, certificate and key files; this client shows no certificate of its
  // own.
  TTlsClientContext clientContext_{{authority_->CertFile(), "", ""}};
  std::unique_ptr<TTransport> client_;
  std::unique_ptr<TTransport> server_;
};

TEST_F(TlsClientTest, BytesCrossBothWaysAfterTheHandshake) {
  Established();
  EXPECT_EQ(Carry(*client_, *server_, "*1\r\n$4\r\nPING\r\n"), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(Carry(*server_, *client_, "+PONG\r\n"), "+PONG\r\n");
  EXPECT_EQ(client_->FailureReason(), "");
}

// Far more than the socket holds: each side's writes meet back pressure,
// and nothing is lost or reordered.
TEST_F(TlsClientTest, LargeWritesArriveWholeBothWays) {
  Established();
  // 8 << 20 is 8388608 bytes. The comparisons sit inside EXPECT_TRUE because a failing EXPECT_EQ
  // would print both strings.
  const std::string payload = Pattern(8 << 20);
  EXPECT_TRUE(Carry(*client_, *server_, payload) == payload) << "client to server";
  EXPECT_TRUE(Carry(*server_, *client_, payload) == payload) << "server to client";
}

// Either side's close: the other reads what was written before it, then
// the end.
TEST_F(TlsClientTest, ACloseEndsTheOtherSidesInputAfterTheLastBytes) {
  for (const bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "the client closes" : "the server closes");
    Established();
    TTransport& closing = clientCloses ? *client_ : *server_;
    TTransport& reading = clientCloses ? *server_ : *client_;
    const TSendPiece last{"last\r\n", nullptr};
    ASSERT_EQ(closing.Write({&last, 1}, 0).bytes, 6u);
    bool more = closing.StartClosing(TCloseCause::Normal);
    // StartClosing tells whether the close needs more steps, and FinishClosing whether it is done.
    // The 100 rounds keep a close that never completes from hanging the test.
    for (int round = 0; round < 100 && more; ++round) more = !closing.FinishClosing();
    closing.Close();
    std::string got;
    TIoResult::Status status = TIoResult::Status::WouldBlock;
    const auto deadline = Clock::now() + support::kPatience;
    while (status == TIoResult::Status::WouldBlock && Clock::now() < deadline) {
      status = ReadAvailable(reading, got);
      AwaitEither(reading.Handle(), POLLIN, -1, 0);
    }
    EXPECT_EQ(got, "last\r\n");
    EXPECT_EQ(status, TIoResult::Status::Ended);
    // An orderly end is no fault, so the reading side records no cause for it.
    EXPECT_EQ(reading.EndCause(), std::nullopt);
  }
}

// Sets an environment variable for its lifetime, and puts back what it
// held.
class TScopedEnvironment {
 public:
  TScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned. before_ stays
    // empty if the variable was not set, which is not the same as holding an empty string.
    if (const char* before = std::getenv(name)) before_ = before;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed, not left behind empty.
  ~TScopedEnvironment() { before_ ? setenv(name_, before_->c_str(), 1) : unsetenv(name_); }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

 private:
  // Kept as a pointer, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> before_;
};

// What the client trusts, what the server shows and the host the client
// asks for: the handshake passes, or both sides' fail and the client says
// why.
enum class TServes { Issued, Expired, NamedByAddressText, SelfSigned };
// Both system store values leave the CA file empty; the second also points OpenSSL's default store
// at the test CA while the context is made.
enum class TTrusts { TheCa, AnotherCa, TheSystemStore, TheSystemStoreHoldingTheCa };

struct VerifyCase {
  // Becomes part of the generated test's name, so it must be unique in its table and hold only
  // letters, digits or underscores.
  const char* name;
  TServes serves;
  TTrusts trusts;
  const char* host;
  // Empty when the handshake passes.
  const char* failure;
};

// gtest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class TlsClientVerification : public TlsClientTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsClientVerification, PassesOrFailsWithItsReason) {
  const VerifyCase& c = GetParam();
  // All the candidates are made for every case; served below refers to one of them, so they have
  // to stay alive while it is used.
  const TTestCertificate otherAuthority(TTestCertificate::Authority{}, "another CA");
  const TTestCertificate expired(*authority_, "localhost", false);
  // An address written as a DNS name, as no certificate should hold it.
  const TTestCertificate addressAsName(*authority_, "127.0.0.1", true, "DNS:127.0.0.1");
  const TTestCertificate selfSigned("localhost");
  const TTestCertificate& served = c.serves == TServes::Issued             ? *serverCertificate_
                                   : c.serves == TServes::Expired          ? expired
                                   : c.serves == TServes::NamedByAddressText ? addressAsName
                                                                             : selfSigned;
  const TTlsContext server(served.CertFile(), served.KeyFile());
  const std::string caFile = c.trusts == TTrusts::TheCa       ? authority_->CertFile()
                             : c.trusts == TTrusts::AnotherCa ? otherAuthority.CertFile()
                                                              : "";
  // OpenSSL's default store reads the file this names, as the context is
  // made, in place of the system's bundle.
  std::optional<TScopedEnvironment> systemFile;
  if (c.trusts == TTrusts::TheSystemStoreHoldingTheCa) systemFile.emplace("SSL_CERT_FILE", authority_->CertFile());
  const TTlsClientContext client({caFile, "", ""});
  // Put back as soon as the context is made, so the change does not reach later tests. In the
  // other cases the optional is empty and this does nothing.
  systemFile.reset();

  Open(server, client, c.host);
  const auto [clientState, serverState] = HandshakeBoth(*client_, *server_);
  // An empty reason marks a case that must pass; bytes are then sent across too, as proof that the
  // connection works.
  if (*c.failure == '\0') {
    EXPECT_EQ(clientState, THandshake::Ready) << client_->FailureReason();
    EXPECT_EQ(serverState, THandshake::Ready);
    EXPECT_EQ(Carry(*client_, *server_, "PING\r\n"), "PING\r\n");
  } else {
    // Finished is the outcome of a handshake that gave up, where Ready is that of one that passed.
    // The server has to give up as well, so the client's refusal must reach it.
    EXPECT_EQ(clientState, THandshake::Finished);
    EXPECT_EQ(serverState, THandshake::Finished) << "the server took a connection the client refused";
    EXPECT_EQ(client_->FailureReason(), c.failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsClientVerification,
    testing::Values(
        VerifyCase{"RightCaAndName", TServes::Issued, TTrusts::TheCa, "localhost", ""},
        VerifyCase{"RightCaAndAddress", TServes::Issued, TTrusts::TheCa, "127.0.0.1", ""},
        VerifyCase{"SystemStore", TServes::Issued, TTrusts::TheSystemStoreHoldingTheCa, "localhost", ""},
        VerifyCase{"WrongCa", TServes::Issued, TTrusts::AnotherCa, "localhost",
                   "certificate verify failed: unable to get local issuer certificate"},
        VerifyCase{"WrongHostName", TServes::Issued, TTrusts::TheCa, "redis.example.org",
                   "certificate verify failed: hostname mismatch"},
        VerifyCase{"WrongAddress", TServes::Issued, TTrusts::TheCa, "127.0.0.2",
                   "certificate verify failed: IP address mismatch"},
        VerifyCase{"AddressCheckedAsAnAddressNotAName", TServes::NamedByAddressText, TTrusts::TheCa, "127.0.0.1",
                   "certificate verify failed: IP address mismatch"},
        VerifyCase{"Expired", TServes::Expired, TTrusts::TheCa, "localhost",
                   "certificate verify failed: certificate has expired"},
        VerifyCase{"SelfSignedWithoutItsCa", TServes::SelfSigned, TTrusts::TheSystemStore, "localhost",
                   "certificate verify failed: self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server name goes in the clear in the ClientHello, for a name only:
// an address is no server name.
TEST_F(TlsClientTest, TheServerNameIsSentForANameAndNotForAnAddress) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    // No server transport is made here: the test holds the other end itself and reads the client's
    // raw bytes.
    const std::unique_ptr<TTransport> client = clientContext_.Connect(pair[1], host);
    // Waiting means that the client has sent its first message and needs an answer, so the recv
    // below finds bytes although the socket does not block.
    ASSERT_EQ(client->Handshake(), THandshake::Waiting);
    std::string hello(4096, '\0');
    const ssize_t size = recv(pair[0], hello.data(), hello.size(), 0);
    close(pair[0]);
    ASSERT_GT(size, 0);
    hello.resize(static_cast<std::size_t>(size));
    // A TLS record starts with its content type, and 0x16 is the type of handshake messages.
    ASSERT_EQ(hello[0], '\x16') << "no handshake record";
    EXPECT_EQ(hello.find(host) != std::string::npos, host == "localhost") << host;
  }
}

// A host that would check nothing: the transport is not made, and the
// descriptor, which it owned, is closed.
TEST_F(TlsClientTest, AHostNameThatChecksNothingIsRefused) {
  // The explicit length keeps the NUL and what follows it in the string. Built from the literal
  // alone, the string would stop at the NUL and be plain localhost, which is accepted.
  for (const std::string& host : {std::string(), std::string("localhost\0.evil.example", 22)}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    EXPECT_THROW(clientContext_.Connect(pair[1], host), std::invalid_argument) << Quoted(host);
    char byte;
    // recv returns 0 only once the other end is closed; were it still open with nothing sent, this
    // non-blocking socket would give -1.
    EXPECT_EQ(recv(pair[0], &byte, 1, 0), 0) << "the client's end is still open";
    close(pair[0]);
  }
}

// Files that cannot serve the client, and the message that names the file.
struct ClientFilesCase {
  const char* name;
  // CA, certificate and key files from a CA and a certificate of its.
  TTlsClientSettings (*files)(const TTestCertificate& authority, const TTestCertificate& issued);
  // CAFILE, CERT and KEY stand for the files.
  const char* message;
};

void PrintTo(const ClientFilesCase& c, std::ostream* os) { *os << c.name; }

std::string Replaced(std::string text, const std::string& name, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains name is not replaced
  // again.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// Fails before any connection exists, so it needs neither the sockets nor the transports of
// TlsClientTest.
class TlsClientContextBadFiles : public testing::TestWithParam<ClientFilesCase> {};

TEST_P(TlsClientContextBadFiles, AreRefusedByName) {
  const TTestCertificate authority(TTestCertificate::Authority{}, "relay test CA");
  const TTestCertificate issued(authority, "relay node");
  const TTlsClientSettings settings = GetParam().files(authority, issued);
  // A try block instead of EXPECT_THROW, as the message is compared too. An exception of another
  // type passes the handler and gtest reports it as a failure.
  try {
    TTlsClientContext context(settings);
    ADD_FAILURE() << "loaded";
  } catch (const ETlsError& error) {
    // The placeholders are matched by case: in "client key KEY: does not match the certificate in
    // CERT", the words key and certificate stay and the two capitals become paths.
    const std::string expected = Replaced(
        Replaced(Replaced(GetParam().message, "CAFILE", settings.caFile), "CERT", settings.certFile), "KEY",
        settings.keyFile);
    EXPECT_EQ(error.what(), expected);
  }
}

// In each lambda a is the CA and i the certificate it issued. The CA's key file serves as a CA
// file that can be read but holds no certificate, and the mismatched pair is the issued
// certificate with the CA's key.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsClientContextBadFiles,
    testing::Values(
        ClientFilesCase{"MissingCaFile",
                        [](const TTestCertificate& a, const TTestCertificate&) {
                          // The folder holds just cert.pem and key.pem, so this path names no
                          // file.
                          return TTlsClientSettings{a.Path("absent.pem"), "", ""};
                        },
                        "CA file CAFILE: cannot read: No such file or directory"},
        ClientFilesCase{"CaFileWithoutACertificate",
                        [](const TTestCertificate& a, const TTestCertificate&) {
                          return TTlsClientSettings{a.KeyFile(), "", ""};
                        },
                        "CA file CAFILE: no usable certificate: none in it"},
        ClientFilesCase{"CertificateWithoutKey",
                        [](const TTestCertificate& a, const TTestCertificate& i) {
                          return TTlsClientSettings{a.CertFile(), i.CertFile(), ""};
                        },
                        "client certificate CERT: no client key with it"},
        ClientFilesCase{"KeyWithoutCertificate",
                        [](const TTestCertificate& a, const TTestCertificate& i) {
                          return TTlsClientSettings{a.CertFile(), "", i.KeyFile()};
                        },
                        "client key KEY: no client certificate with it"},
        ClientFilesCase{"KeyOfAnotherCertificate",
                        [](const TTestCertificate& a, const TTestCertificate& i) {
                          return TTlsClientSettings{a.CertFile(), i.CertFile(), a.KeyFile()};
                        },
                        "client key KEY: does not match the certificate in CERT"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server of OpenSSL's own, for what ours never does: renegotiate, or
// update its keys in a flood.
class TRawTlsServer {
 public:
  TRawTlsServer(int fd, const TTestCertificate& certificate, int maxVersion)
      : context_(SSL_CTX_new(TLS_server_method())) {
    if (!context_) throw std::runtime_error("no server context");
    SSL_CTX_set_max_proto_version(context_, maxVersion);
    if (SSL_CTX_use_certificate_file(context_, certificate.CertFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, certificate.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("no server certificate");
    ssl_ = SSL_new(context_);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and the test closes
    // it.
    SSL_set_fd(ssl_, fd);
    // Sets the server's role, without which SSL_do_handshake would not know which side to play.
    SSL_set_accept_state(ssl_);
  }
  ~TRawTlsServer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TRawTlsServer(const TRawTlsServer&) = delete;
  TRawTlsServer& operator=(const TRawTlsServer&) = delete;

  // 1 done, 0 waiting, -1 failed.
  int Handshake() {
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return 1;
    const int error = SSL_get_error(ssl_, result);
    // On a non-blocking socket these two errors mean that the call has to be repeated once the
    // socket is ready, so they count as waiting.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  SSL* Ssl() const { return ssl_; }

 private:
  SSL_CTX* context_;
  SSL* ssl_;
};

struct HostileServerCase {
  const char* name;
  // Selects a version that has the feature: renegotiation ended with TLS 1.2, and key updates came
  // with TLS 1.3.
  int maxVersion;
  // Called once, after both handshakes are done.
  void (*misbehave)(SSL* server);
  std::string reason;
};

void PrintTo(const HostileServerCase& c, std::ostream* os) { *os << c.name; }

// Built from the transport's own limit, so the expected text follows when that constant changes.
std::string KeyUpdatesPastTheLimit() {
  std::string reason = "sent more than ";
  reason.append(std::to_string(TTlsTransport::kMostKeyUpdatesPerSecond)).append(" key updates in a second");
  return reason;
}

class TlsClientHostileServer : public TlsClientTest, public testing::WithParamInterface<HostileServerCase> {};

// The client holds the server to the rules it holds a client to: the
// read fails, as a protocol error, with the rule broken as its reason.
TEST_P(TlsClientHostileServer, FailsTheRead) {
  // The updates all come within one instant.
  support::FakeTick tick;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  TRawTlsServer server(pair[0], *serverCertificate_, GetParam().maxVersion);
  client_ = clientContext_.Connect(pair[1], "localhost");
  THandshake clientState = THandshake::Waiting;
  int serverState = 0;
  const auto deadline = Clock::now() + support::kPatience;
  while ((clientState == THandshake::Waiting || serverState == 0) && Clock::now() < deadline) {
    if (clientState == THandshake::Waiting) clientState = client_->Handshake();
    if (serverState == 0) serverState = server.Handshake();
    // The bare server has no Interest to ask, so both ends are polled for input alone; the 10 ms
    // limit covers anything else.
    AwaitEither(pair[0], POLLIN, pair[1], POLLIN);
  }
  ASSERT_EQ(clientState, THandshake::Ready) << client_->FailureReason();
  ASSERT_EQ(serverState, 1);
  GetParam().misbehave(server.Ssl());
  std::string got;
  TIoResult::Status status = TIoResult::Status::WouldBlock;
  // Shares the handshake's deadline, so the two loops together stay within one span of patience.
  while (status == TIoResult::Status::WouldBlock && Clock::now() < deadline) {
    AwaitEither(pair[1], POLLIN, -1, 0);
    status = ReadAvailable(*client_, got);
  }
  EXPECT_EQ(status, TIoResult::Status::Failed);
  EXPECT_EQ(client_->EndCause(), TCloseCause::ProtocolError);
  EXPECT_EQ(client_->FailureReason(), GetParam().reason);
  close(pair[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsClientHostileServer,
    testing::Values(HostileServerCase{"Renegotiation", TLS1_2_VERSION,
                                      [](SSL* server) {
                                        // SSL_renegotiate only schedules the request; the
                                        // handshake call after it sends it.
                                        ASSERT_EQ(SSL_renegotiate(server), 1);
                                        SSL_do_handshake(server);  // the HelloRequest is out
                                      },
                                      "asked to renegotiate"},
                    HostileServerCase{"KeyUpdateFlood", TLS1_3_VERSION,
                                      [](SSL* server) {
                                        // The <= makes one update more than the limit: were the
                                        // limit 3, i would run from 0 to 3 and send 4.
                                        for (int i = 0; i <= TTlsTransport::kMostKeyUpdatesPerSecond; ++i) {
                                          // SSL_key_update only schedules an update and
                                          // SSL_do_handshake sends it, so each needs its own pair
                                          // of calls. NOT_REQUESTED asks for no update from the
                                          // client in return.
                                          ASSERT_EQ(SSL_key_update(server, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
                                          ASSERT_EQ(SSL_do_handshake(server), 1);
                                        }
                                      },
                                      KeyUpdatesPastTheLimit()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
