#pragma once

#include <cstddef>
#include <string>

struct bio_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct x509_store_st;

// The text of a certificate, key or CA file, read once within a cap;
// OpenSSL parses it from memory, so what it reads is what was checked.
// Wiped when dropped, since it may hold a key.
class TPemFile {
 public:
  // A chain of a dozen certificates, or the largest RSA key, is some tens
  // of KiB, and a system's bundle of every CA it trusts some 200; a file
  // past this is none of them, and OpenSSL would read it whole at a reload.
  static constexpr std::size_t kMostBytes = 256 * 1024;

  // ETlsError, naming setting and file, when the file cannot be read or
  // holds no PEM block: said plainly before OpenSSL calls it "system lib"
  // or "unsupported".
  TPemFile(const char* setting, const std::string& file);
  ~TPemFile();
  TPemFile(const TPemFile&) = delete;
  TPemFile& operator=(const TPemFile&) = delete;

  // A memory BIO that reads the text, to be freed by the caller.
  bio_st* NewBio() const;
  // The first certificate and the chain behind it, as
  // SSL_CTX_use_certificate_chain_file takes them from a file; false with
  // OpenSSL's reason queued.
  bool UseAsCertificateChain(ssl_ctx_st* context) const;
  // The first private key, to be freed by the caller, or none with
  // OpenSSL's reason queued.
  evp_pkey_st* ReadPrivateKey(ssl_ctx_st* context) const;
  // Adds every certificate to store: how many, or -1 with OpenSSL's
  // reason queued when one does not read.
  int AddCertificates(x509_store_st* store) const;

 private:
  std::string text_;
};
