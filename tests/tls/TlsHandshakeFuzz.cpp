// Feeds arbitrary peer bytes, in arbitrary slices, to either side of a TLS
// transport over a socket pair (a client's bytes to the server side, a
// server's to the client side), and checks what must hold whatever the
// bytes: while the handshake waits it asks for read readiness, it asks for
// write readiness only with records to write, it ends once the peer's side
// has, and it closes cleanly.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tests/tls/TestCertificate.h"
#include "tls/TlsClientContext.h"
#include "tls/TlsContext.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const TTestCertificate& Certificate() {
  static const TTestCertificate certificate;
  return certificate;
}

const TTlsContext& ServerContext() {
  static const TTlsContext context(Certificate().CertFile(), Certificate().KeyFile());
  return context;
}

const TTlsClientContext& ClientContext() {
  static const TTlsClientContext context({Certificate().CertFile(), "", ""});
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
  // The first byte sets the side, and the slice: how much arrives between
  // two steps.
  std::unique_ptr<TTransport> transport =
      data[0] & 0x40 ? ClientContext().Connect(pair[0], "localhost") : ServerContext().Accept(pair[0]);
  const std::size_t slice = 1 + data[0] % 64 * (data[0] & 0x80 ? 64 : 1);
  std::size_t at = 1;
  THandshake state = THandshake::Waiting;
  while (state == THandshake::Waiting) {
    const std::size_t count = std::min(slice, size - at);
    if (count > 0) Check(write(pair[1], data + at, count) == static_cast<ssize_t>(count));
    at += count;
    if (at == size) shutdown(pair[1], SHUT_WR);
    state = transport->Handshake();
    const std::uint32_t interest = transport->Interest(true, false);
    Check((interest & EPOLLOUT) == 0 || transport->HasPendingOutput());
    if (state == THandshake::Waiting) {
      Check((interest & EPOLLIN) != 0);
      // Everything is in and the peer's side has ended: this step must have
      // ended the handshake, which nothing else will.
      Check(!(at == size && count == 0));
    }
  }
  if (transport->StartClosing(TCloseCause::Normal)) transport->FinishClosing();
  transport->Close();
  transport.reset();
  close(pair[1]);
  return 0;
}
