// --bind: the listeners take their addresses from the setting, IPv6 too,
// and on "::" an IPv4 and an IPv6 client are users of the same chat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/chat/ChatServer.h"
#include "tests/support/LoopDriver.h"

namespace {

using support::LoopbackClient;

// A client on an IPv6 address, blocking with a short receive timeout; the
// test steps the server's loop between its calls.
class Ipv6Client {
 public:
  Ipv6Client(const char* address, int port) : fd_(socket(AF_INET6, SOCK_STREAM, 0)) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &to.sin6_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval wait{0, 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Ipv6Client() { close(fd_); }
  Ipv6Client(const Ipv6Client&) = delete;
  Ipv6Client& operator=(const Ipv6Client&) = delete;

  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  // Steps the loop until count bytes have come.
  std::string Read(EventLoop& loop, std::size_t count) {
    EXPECT_TRUE(support::PumpUntil(loop, [&] {
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
      return received_.size() >= count;
    }));
    std::string taken = received_.substr(0, count);
    received_.erase(0, count);
    return taken;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

void Rebind(ChatServer& server, std::vector<std::string> addresses) {
  server.Main().FormDestroy();
  server.Packets().SetBindAddresses(std::move(addresses));
  server.Main().FormCreate();
}

TEST(Bind, OnDualStackIpv4AndIpv6ClientsChat) {
  ChatServer server;
  Rebind(server, {"::"});
  LoopbackClient ann = server.ConnectAs("ann");
  Ipv6Client bob("::1", server.Packets().BoundPort());
  ASSERT_TRUE(bob.Connected());
  EXPECT_EQ(bob.Read(server.Loop(), support::kGreeting.size()), support::kGreeting);
  bob.Send("Code=Login\r\nUserID=bob\r\n\x07SendTo=All\r\nText=over six\r\n\x07\x07");
  const std::string okLogin = "UserID=bob\r\nUserName=\r\nCode=OkLogin\r\n\x07";
  const std::string relayed = "SendTo=All\r\nText=over six\r\n\x07";
  EXPECT_EQ(bob.Read(server.Loop(), okLogin.size() + relayed.size() + 1), okLogin + relayed + "\x07");
  EXPECT_EQ(server.Poll(ann), "UserID=bob\r\nUserName=\r\nCode=UserIn\r\n\x07" + relayed + "\x07");
  // Each is known by its own address; the IPv4 one as IPv4, not mapped.
  EXPECT_EQ(server.Packets().Clients(0)->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(server.Packets().Clients(1)->RemoteAddress(), "::1");
}

TEST(Bind, EachAddressGetsASocketOnTheSamePort) {
  ChatServer server;
  Rebind(server, {"127.0.0.1", "::1"});
  const int port = server.Packets().BoundPort();
  LoopbackClient ann = server.ConnectAs("ann");
  Ipv6Client bob("::1", port);
  ASSERT_TRUE(bob.Connected());
  EXPECT_EQ(bob.Read(server.Loop(), support::kGreeting.size()), support::kGreeting);

  // Bound to ::1 alone, the port takes no IPv4 client.
  Rebind(server, {"::1"});
  EXPECT_THROW(LoopbackClient{server.Packets().BoundPort()}, std::runtime_error);
  Ipv6Client carol("::1", server.Packets().BoundPort());
  EXPECT_TRUE(carol.Connected());
}

}  // namespace
