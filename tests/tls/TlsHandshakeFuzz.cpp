// Feeds arbitrary client bytes, in arbitrary slices, to the server side of
// a TLS transport over a socket pair, and checks what must hold whatever
// the bytes: while the handshake waits it asks for read readiness, it asks
// for write readiness only with records to write, it ends once the peer's
// side has, and it closes cleanly.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tests/tls/TestCertificate.h"
#include "tls/TlsContext.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const TTlsContext& Context() {
  static const TTestCertificate certificate;
  static const TTlsContext context(certificate.CertFile(), certificate.KeyFile());
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
  std::unique_ptr<TTransport> server = Context().Accept(pair[0]);
  // The first byte sets the slice: how much arrives between two steps.
  const std::size_t slice = 1 + data[0] % 64 * (data[0] & 0x80 ? 64 : 1);
  std::size_t at = 1;
  THandshake state = THandshake::Waiting;
  while (state == THandshake::Waiting) {
    const std::size_t count = std::min(slice, size - at);
    if (count > 0) Check(write(pair[1], data + at, count) == static_cast<ssize_t>(count));
    at += count;
    if (at == size) shutdown(pair[1], SHUT_WR);
    state = server->Handshake();
    const std::uint32_t interest = server->Interest(true, false);
    Check((interest & EPOLLOUT) == 0 || server->HasPendingOutput());
    if (state == THandshake::Waiting) {
      Check((interest & EPOLLIN) != 0);
      // Everything is in and the peer's side has ended: this step must have
      // ended the handshake, which nothing else will.
      Check(!(at == size && count == 0));
    }
  }
  if (server->StartClosing(TCloseCause::Normal)) server->FinishClosing();
  server->Close();
  server.reset();
  close(pair[1]);
  return 0;
}
