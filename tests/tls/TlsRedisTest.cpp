#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/SendPiece.h"
#include "tests/support/Patience.h"
#include "tests/support/Ports.h"
#include "tests/support/ServerProcess.h"
#include "tests/tls/TestCertificate.h"
#include "tls/TlsClientContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program's path, found as the shell would; empty when it is nowhere.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// A blocking connect to loopback, then the descriptor made non-blocking, as
// a transport takes it.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void Await(const TTransport& transport, bool wantWrite) {
  const std::uint32_t interest = transport.Interest(true, wantWrite);
  pollfd watched{transport.Handle(),
                 static_cast<short>((interest & EPOLLIN ? POLLIN : 0) | (interest & EPOLLOUT ? POLLOUT : 0)), 0};
  poll(&watched, 1, 50);
}

// Sends one command through the transport, handshake first, and reads
// until the answer has come or the connection ends: what came, or why it
// did not.
std::string Ask(TTransport& transport, const std::string& command, const std::string& answer) {
  const auto deadline = Clock::now() + support::kPatience;
  THandshake state = THandshake::Waiting;
  while (state == THandshake::Waiting && Clock::now() < deadline) {
    state = transport.Handshake();
    if (state == THandshake::Waiting) Await(transport, false);
  }
  if (state != THandshake::Ready) return "handshake failed: " + transport.FailureReason();
  std::size_t sent = 0;
  std::string got;
  std::vector<char> buffer(4096);
  while (got.size() < answer.size() && Clock::now() < deadline) {
    if (sent < command.size() || transport.HasPendingOutput()) {
      const TSendPiece piece{std::string_view(command).substr(sent), nullptr};
      const TIoResult written = transport.Write({&piece, sent < command.size() ? 1u : 0u}, 0);
      if (written.status == TIoResult::Status::Failed) return "write failed: " + transport.FailureReason();
      if (written.status == TIoResult::Status::Done) sent += written.bytes;
    }
    const TIoResult read = transport.Read(buffer);
    if (read.status == TIoResult::Status::Done) {
      got.append(buffer.data(), read.bytes);
      continue;
    }
    if (read.status == TIoResult::Status::Failed) return got + "read failed: " + transport.FailureReason();
    if (read.status == TIoResult::Status::Ended) return got + "ended";
    Await(transport, sent < command.size());
  }
  return got;
}

// Our client transport against a real redis-server over TLS, which asks
// for a client certificate signed by the test's CA. Skipped where there is
// no redis-server, or one built without TLS.
class TlsRedisTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string program = FindProgram("redis-server");
    if (program.empty()) GTEST_SKIP() << "no redis-server on the PATH: Redis over TLS not tested";
    for (int attempt = 1; attempt <= 3; ++attempt) {
      port_ = support::FindFreePort();
      redis_ = std::make_unique<support::ServerProcess>(
          program, std::vector<std::string>{"--port", "0", "--tls-port", std::to_string(port_), "--bind", "127.0.0.1",
                                            "--tls-cert-file", server_.CertFile(), "--tls-key-file",
                                            server_.KeyFile(), "--tls-ca-cert-file", authority_.CertFile(),
                                            "--tls-auth-clients", "yes", "--save", "", "--appendonly", "no",
                                            "--dir", server_.Path(".")});
      if (redis_->WaitListening(port_)) return;
      const std::string said = redis_->StandardOutput() + redis_->StandardError();
      // A build without TLS knows no TLS settings and stops at the first.
      if (said.find("tls-port") != std::string::npos && said.find("Bad directive") != std::string::npos)
        GTEST_SKIP() << "redis-server was built without TLS: Redis over TLS not tested. It said:\n" << said;
      if (said.find("Address already in use") == std::string::npos || attempt == 3)
        FAIL() << "redis-server did not listen on TLS port " << port_ << ":\n" << said;
    }
  }

  TTestCertificate authority_{TTestCertificate::Authority{}, "relay test CA"};
  TTestCertificate server_{authority_, "localhost"};
  TTestCertificate node_{authority_, "relay node"};
  int port_ = 0;
  std::unique_ptr<support::ServerProcess> redis_;
};

TEST_F(TlsRedisTest, PingThroughTheTransportIsAnsweredPong) {
  const TTlsClientContext context({authority_.CertFile(), node_.CertFile(), node_.KeyFile()});
  const std::unique_ptr<TTransport> transport = context.Connect(ConnectTo(port_), "localhost");
  EXPECT_EQ(Ask(*transport, "*1\r\n$4\r\nPING\r\n", "+PONG\r\n"), "+PONG\r\n");
}

// The certificate is what lets the client in: without it Redis ends the
// connection before any answer, with an alert whose words the client
// keeps. Redis closes right after the alert, and when the ping was on its
// way the reset that answers it may overtake the alert: then the read
// fails with no words at all.
TEST_F(TlsRedisTest, WithoutItsClientCertificateNoAnswerComes) {
  const TTlsClientContext context({authority_.CertFile(), "", ""});
  const std::unique_ptr<TTransport> transport = context.Connect(ConnectTo(port_), "localhost");
  const std::string outcome = Ask(*transport, "*1\r\n$4\r\nPING\r\n", "+PONG\r\n");
  EXPECT_EQ(outcome.find("+PONG"), std::string::npos) << outcome;
  EXPECT_TRUE(outcome.find("certificate required") != std::string::npos || outcome == "read failed: ") << outcome;
}

}  // namespace
