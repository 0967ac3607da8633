#pragma once

#include <memory>
#include <string>

#include "io/Transport.h"
#include "tls/TlsError.h"

struct ssl_ctx_st;

// One server certificate (with its chain) and key, loaded from PEM files,
// and the settings every TLS connection of ours shares: TLS 1.2 and 1.3
// only, OpenSSL's default ciphers, key exchange by X25519 or P-256, no
// compression, no renegotiation, stateless session tickets for resumption.
// Connections made from it keep it alive on their own, so a context may be
// replaced (a reload) while they last.
class TTlsContext {
 public:
  // Loads the files; ETlsError when either cannot serve. A context that
  // replaces another takes its ticket keys, so that the sessions of its
  // clients resume across the reload.
  TTlsContext(const std::string& certFile, const std::string& keyFile, const TTlsContext* replaced = nullptr);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // A server-side transport over the accepted descriptor, which it owns.
  std::unique_ptr<TTransport> Accept(int fd) const;

  // The certificate's subject ("CN=chat.example.org,O=Example") and the end
  // of its validity ("2027-12-21 16:17:09 UTC").
  const std::string& Subject() const { return subject_; }
  const std::string& Expiry() const { return expiry_; }
  // Whether the certificate's validity has ended, or not begun.
  bool OutsideValidity() const { return outsideValidity_; }

  // "subject CN=..., expires ..." of the first certificate in a PEM file,
  // for a log line about a file that did not load; empty when none reads.
  static std::string DescribeCertificateFile(const std::string& certFile);

 private:
  ssl_ctx_st* context_;
  std::string subject_;
  std::string expiry_;
  bool outsideValidity_ = false;
};
