#pragma once

#include <stdexcept>
#include <string>

#include "Codec.h"

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything a run is told on its command line. The letters follow the
// workload descriptions: S receivers, P senders, B bytes, M messages, ...
struct Options {
  // The shape as given, which the results name, and the shape it runs: a
  // tls- in front runs the same shape over TLS.
  std::string shape;
  std::string base;
  // The ws- shapes speak WebSocket, to our web listener or to the peer.
  bool webSocket = false;
  bool tls = false;
  std::string tlsCa;  // --tls-ca: the certificate the server's must chain to
  Target target = Target::Ours;
  int port = 0;
  int pid = 0;
  int threads = 4;
  int receivers = 1000;      // -S
  int senders = 10;          // -P
  int bytes = 64;            // -B
  int messages = 1000;       // -M
  int window = 8;            // -W: messages in flight per sender
  int connections = 1000;    // -C
  int logins = 100;          // -L
  int concurrency = 4;       // -K: clients at a time in churn
  int refusals = 100;        // -R: refused logins of each kind
  int connectWindow = 4;     // connects in flight while setting up
  double seconds = 10;       // -D: churn length, idle hold, wake-up watch
  bool pollAfterSends = false;
  int settleMs = 500;
  double timeout = 300;
};

Options ParseOptions(int argc, const char* const* argv);
std::string UsageText(const char* program);
