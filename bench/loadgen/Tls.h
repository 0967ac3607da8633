#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The client side of TLS for every connection of one run. The server's
// certificate must chain to the CA file and name 127.0.0.1, so that a
// benchmark never measures a server that presents the wrong one. No session
// is ever offered for resumption: every connection makes a full handshake.
class TlsContext {
 public:
  explicit TlsContext(const std::string& caFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A client session over the connected socket fd; nullptr if none could be made.
  SSL* NewSession(int fd) const;

 private:
  SSL_CTX* ctx_;
};

// Why the last TLS call of this thread failed, for a message; empties the
// thread's error queue, as the next call's error report needs.
std::string TakeTlsError(const SSL* ssl);
