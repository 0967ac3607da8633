/*
 * Reads a PEM file into memory once and lets OpenSSL parse certificates or a private key out of
 * that single copy. Each parsing method opens its own BIO at the start of the text, so one call
 * does not use up what another reads. Parse failures come back as return values with the reason in
 * OpenSSL's error queue; where the queue itself decides the result, it must be empty beforehand.
 */
#include "tls/PemFile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>
#include <string_view>

#include "base/RegularFile.h"
#include "tls/TlsError.h"

namespace {

// The end of the text reads as a block that does not start: no error once
// something was read.
void ForgetTheEnd() {
  // The newest error tells why reading stopped: a damaged block queues a different one, which
  // stays and makes the caller report failure.
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) ERR_clear_error();
}

}  // namespace

TPemFile::TPemFile(const char* setting, const std::string& file) {
  // Room for all it may hold, so that growing leaves no copy behind.
  text_.reserve(kMostBytes);
  const std::string why = ReadRegularFile(file, kMostBytes, [this](std::string_view piece) { text_ += piece; });
  if (!why.empty()) throw ETlsError(std::string(setting) + " " + file + ": cannot read: " + why);
  if (!text_.starts_with("-----BEGIN ") && text_.find("\n-----BEGIN ") == std::string::npos)
    throw ETlsError(std::string(setting) + " " + file + ": not PEM (no -----BEGIN line)");
}

TPemFile::~TPemFile() { OPENSSL_cleanse(text_.data(), text_.size()); }

BIO* TPemFile::NewBio() const {
  // The BIO reads text_ in place, without a copy, so it must be freed before this object goes. The
  // size cap keeps the cast to int exact.
  BIO* bio = BIO_new_mem_buf(text_.data(), static_cast<int>(text_.size()));
  if (!bio) throw std::bad_alloc();
  return bio;
}

bool TPemFile::UseAsCertificateChain(SSL_CTX* context) const {
  BIO* bio = NewBio();
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(context);
  void* data = SSL_CTX_get_default_passwd_cb_userdata(context);
  X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, callback, data);
  bool used = certificate && SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_clear_chain_certs(context);
  X509_free(certificate);
  while (used) {
    X509* authority = PEM_read_bio_X509(bio, nullptr, callback, data);
    if (!authority) break;
    // On success the context owns authority, so only a refused one is freed here.
    used = SSL_CTX_add0_chain_cert(context, authority) == 1;
    if (!used) X509_free(authority);
  }
  BIO_free(bio);
  if (used) ForgetTheEnd();
  return used && ERR_peek_error() == 0;
}

EVP_PKEY* TPemFile::ReadPrivateKey(SSL_CTX* context) const {
  BIO* bio = NewBio();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(context),
                                          SSL_CTX_get_default_passwd_cb_userdata(context));
  BIO_free(bio);
  return key;
}

int TPemFile::AddCertificates(X509_STORE* store) const {
  BIO* bio = NewBio();
  int added = 0;
  bool failed = false;
  // Blocks of other kinds (a key, parameters) are passed over.
  while (X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
    failed = X509_STORE_add_cert(store, certificate) != 1;
    X509_free(certificate);
    if (failed) break;
    ++added;
  }
  BIO_free(bio);
  if (!failed) ForgetTheEnd();
  // Three good certificates give 3; if the third is damaged the result is -1, though the first two
  // are already in store.
  return failed || ERR_peek_error() != 0 ? -1 : added;
}
