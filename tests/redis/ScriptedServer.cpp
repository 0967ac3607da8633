#include "tests/redis/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const char* api) { throw std::runtime_error(std::string(api) + ": " + std::strerror(errno)); }

}  // namespace

ScriptedServer::ScriptedServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) < 0 || listen(listener_, 4) < 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    close(listener_);
    Fail("listen");
  }
  port_ = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer() {
  CloseClient();
  close(listener_);
}

bool ScriptedServer::Accept() {
  if (client_ < 0) client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return client_ >= 0;
}

const std::string& ScriptedServer::Received() {
  char buffer[4096];
  for (ssize_t got; client_ >= 0 && (got = recv(client_, buffer, sizeof buffer, 0)) > 0;)
    received_.append(buffer, static_cast<std::size_t>(got));
  return received_;
}

void ScriptedServer::Send(std::string_view bytes) {
  if (send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) Fail("send");
}

void ScriptedServer::CloseClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}
