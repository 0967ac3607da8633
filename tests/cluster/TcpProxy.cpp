/*
 * Relays bytes between clients and one loopback port on a single poll loop, which tests steer from
 * outside. The public calls edit settings_ under the mutex, number the edit, wake the loop through
 * an eventfd and wait until the loop has copied settings that include it. The links belong to the
 * loop's thread alone, so they need no lock. Each round copies the settings, polls, moves bytes on
 * the existing links and only then accepts a new one.
 */
#include "tests/cluster/TcpProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace cluster_test {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void Fail(const char* api) { throw std::runtime_error(std::string(api) + ": " + std::strerror(errno)); }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// One connection through the proxy: the client's end, the server's end,
// and what each has sent that the other has not taken yet.
struct Link {
  int client = -1;
  int server = -1;
  std::string toServer;
  std::string toClient;

  // Owns both sockets, so erasing a link from the list closes both ends. A copy would close them
  // twice; the list builds links in place and never moves them.
  ~Link() {
    close(client);
    close(server);
  }
};

// Reads what fd has into buffer; false at its end or on a failure.
bool Take(int fd, std::string& buffer) {
  // One read takes at most this much; poll reports the rest again in the next round.
  char chunk[kChunk];
  const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
  if (got > 0) {
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  // Zero bytes is the peer's orderly end and gives false; an empty socket or an interrupted call
  // does not end the link.
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of buffer to fd; false on a failure.
bool Give(int fd, std::string& buffer) {
  if (buffer.empty()) return true;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. If 4 of 10
  // bytes are accepted, the other 6 stay in buffer for later.
  const ssize_t put = send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  if (put >= 0) {
    buffer.erase(0, static_cast<std::size_t>(put));
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) Fail("socket");
  sockaddr_in address = Loopback(0);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (listen(listen_, SOMAXCONN) != 0) Fail("listen");
  socklen_t size = sizeof address;
  // Bound to port 0, the socket got its port from the kernel; this reads it back.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) Fail("eventfd");
  // Started last, because Run uses both descriptors from its first round.
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  Change([](Settings& settings) { settings.stop = true; });
  // The descriptors may be closed only after the join, as the loop polls them until it returns.
  thread_.join();
  close(listen_);
  close(wake_);
}

void TcpProxy::Cut() {
  Change([](Settings& settings) { ++settings.cuts; });
}

void TcpProxy::HoldAnswers(bool hold) {
  Change([hold](Settings& settings) { settings.hold = hold; });
}

void TcpProxy::Freeze(bool frozen) {
  Change([frozen](Settings& settings) { settings.frozen = frozen; });
}

void TcpProxy::Change(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(mutex_);
  change(settings_);
  const std::uint64_t number = ++changes_;
  const std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) Fail("write eventfd");
  // Waiting releases the mutex, which the loop needs to copy the settings.
  applied_.wait(lock, [&] { return taken_ >= number || !thread_.joinable(); });
}

void TcpProxy::Run() {
  std::list<Link> links;
  std::uint64_t cuts = 0;
  for (;;) {
    Settings settings;
    {
      std::lock_guard lock(mutex_);
      settings = settings_;
      // Set under the same lock as the copy, so taken_ never counts a change the copy lacks.
      taken_ = changes_;
    }
    applied_.notify_all();
    if (settings.stop) return;
    // A count rather than a flag: the loop compares it with its own and need not reset anything
    // shared.
    if (settings.cuts != cuts) {
      cuts = settings.cuts;
      links.clear();
    }

    // Slot 0 is the eventfd, slot 1 the listener, then a client and server pair for each link in
    // list order: the second link has slots 4 and 5.
    std::vector<pollfd> watched{{wake_, POLLIN, 0}};
    if (!settings.frozen) {
      watched.push_back({listen_, POLLIN, 0});
      for (const Link& link : links) {
        // POLLOUT is asked for only while bytes wait; an idle socket is usually writable and would
        // keep poll from sleeping.
        watched.push_back({link.client, static_cast<short>(POLLIN | (link.toClient.empty() ? 0 : POLLOUT)), 0});
        watched.push_back(
            {link.server, static_cast<short>((settings.hold ? 0 : POLLIN) | (link.toServer.empty() ? 0 : POLLOUT)), 0});
      }
    }
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    if (watched[0].revents & POLLIN) {
      std::uint64_t count;
      if (read(wake_, &count, sizeof count) < 0) continue;
    }
    // Frozen rounds watch the eventfd alone, so the slots read below do not exist.
    if (settings.frozen) continue;

    std::size_t at = 2;
    for (auto link = links.begin(); link != links.end(); at += 2) {
      const short client = watched[at].revents;
      const short server = watched[at + 1].revents;
      bool open = true;
      if (client & (POLLIN | POLLHUP | POLLERR)) open = Take(link->client, link->toServer);
      if (open && !settings.hold && (server & (POLLIN | POLLHUP | POLLERR))) open = Take(link->server, link->toClient);
      // Held answers are not read, so a server error has to be noticed here.
      if (open && (server & POLLERR)) open = false;
      if (open) open = Give(link->server, link->toServer) && Give(link->client, link->toClient);
      link = open ? std::next(link) : links.erase(link);
    }

    // Accepting comes after the loop above, since a new link has no slots in watched.
    if (watched[1].revents & POLLIN) {
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Loopback(upstreamPort_);
      if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      // Left blocking until now so that connect gives its final result at once.
      fcntl(server, F_SETFL, O_NONBLOCK);
      Link& link = links.emplace_back();
      link.client = client;
      link.server = server;
    }
  }
}

}  // namespace cluster_test
