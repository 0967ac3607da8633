#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "io/ServerSocket.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"
#include "tests/tls/TestCertificate.h"
#include "tests/tls/TlsTestClient.h"
#include "tls/TlsContext.h"
#include "web/WebSocketTransport.h"

namespace {

using support::PumpUntil;

// TLS connections of a server socket on the loop, against OpenSSL clients
// that the tests pump from the loop's conditions. The tick stands still,
// so no handshake deadline passes unless a test moves it.
class TlsConnectionTest : public testing::Test {
 protected:
  void Listen(TServerSocket::TransportFactory factory) {
    server_.SetPort(0);
    server_.SetTransportFactory(std::move(factory));
    server_.SetActive(true);
  }
  // A client whose handshake is done and whose first words (a WebSocket
  // upgrade) are sent, once the server has a connection of it.
  std::unique_ptr<TTlsTestClient> Connect(const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_.BoundPort()));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Each write goes at once, as a segment of its own.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto client = std::make_unique<TTlsTestClient>(fd, certificate_.CertFile());
    EXPECT_TRUE(PumpUntil(loop_, [&] { return client->Handshake() == 1; }));
    EXPECT_EQ(client->Write(request), static_cast<int>(request.size()));
    EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.ActiveConnections() == 1; }));
    return client;
  }
  TCustomWinSocket& Connection() { return *server_.Connections(0); }

  support::DescriptorLeakCheck leaks_;
  support::FakeTick tick_;
  TTestCertificate certificate_;
  TTlsContext context_{certificate_.CertFile(), certificate_.KeyFile()};
  EventLoop loop_;
  TServerSocket server_{loop_};
};

// A masked client frame.
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The server closes a WebSocket over TLS and waits for the peer's close
// frame; the peer answers with a message and close_notify in one go, and
// no close frame. The end is read with the message and waits in OpenSSL,
// where no readiness reports it: the closing handshake must finish on it,
// not at the deadline (which never comes here).
TEST_F(TlsConnectionTest, AClosingHandshakeEndsOnAnEndOpenSslHolds) {
  TWebSite site;
  Listen([&](int fd) { return std::make_unique<TWebSocketTransport>(context_.Accept(fd), site, 1 << 20); });
  const auto client = Connect(
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  Connection().Close(TCloseCause::Normal);
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    client->ReadAvailable();
    return client->received.find("\x88") != std::string::npos;
  })) << "no close frame";
  ASSERT_EQ(server_.Unlisted().Closing(), 1u);
  ASSERT_EQ(client->Write(ClientFrame(0x1, "late words")), 16);
  client->SendCloseNotify();
  EXPECT_TRUE(PumpUntil(loop_, [&] { return server_.Unlisted().Closing() == 0; }));
  EXPECT_TRUE(PumpUntil(loop_, [&] {
    client->ReadAvailable();
    return client->CloseNotified();
  }));
}

}  // namespace
