#pragma once

#include <memory>
#include <string>

#include "io/Transport.h"
#include "tls/TlsError.h"

struct ssl_ctx_st;

// Where our client connections find what they trust and what they show.
struct TTlsClientSettings {
  // The CAs that may vouch for a server, in a PEM file; empty for the
  // system's default trust store.
  std::string caFile;
  // A certificate (with its chain) and its key, for a server that asks the
  // client for one; both or neither.
  std::string certFile;
  std::string keyFile;
};

// The settings of our client connections (to Redis, for one): the same
// versions, groups and options as the server's, and the server's
// certificate verified, for the host name it is connected to. Connections
// made from it keep it alive on their own.
class TTlsClientContext {
 public:
  // Loads the files; ETlsError, naming the file, when one cannot serve.
  explicit TTlsClientContext(const TTlsClientSettings& settings);
  ~TTlsClientContext();
  TTlsClientContext(const TTlsClientContext&) = delete;
  TTlsClientContext& operator=(const TTlsClientContext&) = delete;

  // A client-side transport over the connected descriptor, which it owns
  // (and closes when it throws), to hostName: a DNS name, sent as the server
  // name and checked against the certificate, or an IP address (IPv6
  // without brackets), checked as an address and not sent. Its handshake
  // fails unless the certificate verifies; its FailureReason says why.
  std::unique_ptr<TTransport> Connect(int fd, const std::string& hostName) const;

 private:
  struct TFree {
    void operator()(ssl_ctx_st* context) const;
  };
  std::unique_ptr<ssl_ctx_st, TFree> context_;
};
