// Drives an established TLS 1.3 session with a script the fuzzer writes:
// the client asks for key updates (answered or not), sends data, the clock
// moves on, the server reads into buffers of any size. It checks what must
// hold whatever the script: one read takes no more than its allowance from
// the socket, the server reads the client's data in order, a client that
// sends more key updates in one instant than a second allows fails, and
// one that sends no more than that in all does not.
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/Tick.h"
#include "tests/tls/TestCertificate.h"
#include "tests/tls/TlsTestClient.h"
#include "tls/TlsContext.h"
#include "tls/TlsTransport.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const TTestCertificate& Certificate() {
  static const TTestCertificate certificate;
  return certificate;
}

const TTlsContext& Context() {
  static const TTlsContext context(Certificate().CertFile(), Certificate().KeyFile());
  return context;
}

std::uint32_t now = 0;

std::size_t Queued(int fd) {
  int count = 0;
  Check(ioctl(fd, FIONREAD, &count) == 0);
  return static_cast<std::size_t>(count);
}

// The server's side of the script: what it has read, and whether it failed.
struct TServerSide {
  TTransport& transport;
  int fd;
  std::string read;
  bool failed = false;

  void ReadOnce(std::size_t room) {
    if (failed) return;
    char buffer[256];
    const std::size_t before = Queued(fd);
    const TIoResult result = transport.Read({buffer, room});
    Check(before - Queued(fd) <= TTlsTransport::kMostReadPerCall);
    if (result.status == TIoResult::Status::Done) read.append(buffer, result.bytes);
    failed = result.status == TIoResult::Status::Failed || result.status == TIoResult::Status::Ended;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Tick::SetSource([] { return now; });
  now = 0;
  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
  std::unique_ptr<TTransport> server = Context().Accept(pair[0]);
  TTlsTestClient client(pair[1], Certificate().CertFile());
  THandshake state = THandshake::Waiting;
  int connected = 0;
  for (int round = 0; round < 20 && (state == THandshake::Waiting || connected == 0); ++round) {
    if (connected == 0) connected = client.Handshake();
    if (state == THandshake::Waiting) state = server->Handshake();
  }
  Check(state == THandshake::Ready && connected == 1);
  client.ReadAvailable();

  TServerSide side{*server, pair[0], {}, false};
  std::string sent;
  int updates = 0;
  // Key updates sent since the clock last moved: once the server has read
  // them all, at the same instant, more than a second allows must have
  // failed it.
  int run = 0;
  auto checkRun = [&] {
    if (run > TTlsTransport::kMostKeyUpdatesPerSecond && Queued(pair[0]) == 0 && !server->HasBufferedInput())
      Check(side.failed);
  };
  // A write the socket did not take whole ends the script: the client's
  // OpenSSL must then repeat it, and nothing else.
  bool writing = true;
  for (std::size_t at = 0; at < size && writing; ++at) {
    const std::uint8_t argument = at + 1 < size ? data[at + 1] : 0;
    switch (data[at] % 5) {
      case 0:
      case 1: {
        const int type = data[at] % 5 == 0 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED;
        writing = SSL_key_update(client.Ssl(), type) == 1 && client.Handshake() == 1;
        if (!writing) break;
        ++updates;
        ++run;
        break;
      }
      case 2: {
        // Bytes that tell their place, so that order shows.
        std::string bytes;
        for (int i = 0; i <= argument; ++i) bytes += static_cast<char>((sent.size() + bytes.size()) % 251);
        writing = client.Write(bytes) == static_cast<int>(bytes.size());
        if (writing) sent += bytes;
        ++at;
        break;
      }
      case 3:
        side.ReadOnce(1 + argument);
        checkRun();
        ++at;
        break;
      case 4:
        now += 8u * argument;
        if (argument != 0) run = 0;
        ++at;
        break;
    }
    // The client reads what the server answered, as a client would.
    client.ReadAvailable();
  }
  // What is left is read at the last instant of the script.
  for (int round = 0; round < 64 && !side.failed && (Queued(pair[0]) > 0 || server->HasBufferedInput()); ++round)
    side.ReadOnce(256);
  checkRun();
  Check(sent.compare(0, side.read.size(), side.read) == 0);
  if (updates <= TTlsTransport::kMostKeyUpdatesPerSecond) Check(!side.failed && side.read == sent);
  server->Close();
  return 0;
}
