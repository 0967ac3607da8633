/*
 * Builds the OpenSSL server context that accepted connections share, and keeps a readable subject,
 * expiry and validity flag of its certificate for reporting. The constructor does all the loading,
 * so the accessors only return stored values. A reload builds a second context beside the old one
 * and copies the ticket keys across, which is why the replaced context must still exist during
 * construction.
 */
#include "tls/TlsContext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <exception>

#include "tls/PemFile.h"
#include "tls/TlsSettings.h"
#include "tls/TlsTransport.h"

namespace {

std::string NameText(const X509_NAME* name) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (!memory) return {};
  X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text has to be copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<std::size_t>(size > 0 ? size : 0));
  BIO_free(memory);
  return text;
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (!ASN1_TIME_to_tm(time, &parts)) return "(unreadable)";
  char text[32];
  // The result is 23 characters for a four-digit year, which fits in text with its closing NUL.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string Describe(const X509* certificate) {
  return "subject " + NameText(X509_get_subject_name(certificate)) + ", expires " +
         TimeText(X509_get0_notAfter(certificate));
}

}  // namespace

TTlsContext::TTlsContext(const std::string& certFile, const std::string& keyFile, const TTlsContext* replaced)
    : context_(SSL_CTX_new(TLS_server_method())) {
  if (!context_) throw ETlsError("cannot make a TLS context: " + OpenSslReason("out of memory"));
  // The destructor does not run for an object whose constructor throws, and context_ is a plain
  // pointer, so the handler frees it.
  try {
    ApplySharedSettings(context_);
    // Our order of ciphers decides, not the client's.
    SSL_CTX_set_options(context_, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Resumption by tickets only: the server keeps no session of its own, so
    // no client can fill a cache. One ticket per connection is enough for a
    // client that reconnects.
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context_, 1);
    if (replaced) {
      unsigned char keys[80];
      // If the old keys cannot be read, the new context keeps the random ones it was created with,
      // and clients fall back to full handshakes.
      if (SSL_CTX_get_tlsext_ticket_keys(replaced->context_, keys, sizeof keys) == 1)
        SSL_CTX_set_tlsext_ticket_keys(context_, keys, sizeof keys);
      OPENSSL_cleanse(keys, sizeof keys);
    }

    UseCertificateAndKey(context_, {"tls-cert", certFile}, {"tls-key", keyFile});
    const X509* certificate = SSL_CTX_get0_certificate(context_);
    subject_ = NameText(X509_get_subject_name(certificate));
    expiry_ = TimeText(X509_get0_notAfter(certificate));
    // The comparison is positive for a time still ahead and negative for one that has passed, so a
    // certificate starting tomorrow or one that ended yesterday sets the flag. It is computed
    // once, at loading.
    outsideValidity_ = X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0 ||
                       X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0;
  } catch (...) {
    SSL_CTX_free(context_);
    throw;
  }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(context_); }

std::unique_ptr<TTransport> TTlsContext::Accept(int fd) const { return std::make_unique<TTlsTransport>(fd, context_); }

std::string TTlsContext::DescribeCertificateFile(const std::string& certFile) {
  X509* certificate = nullptr;
  try {
    const TPemFile pem("tls-cert", certFile);
    BIO* bio = pem.NewBio();
    certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } catch (const std::exception&) {
  }
  // Errors from a failed read are dropped, so that they are not taken for the reason of a later
  // OpenSSL call.
  ERR_clear_error();
  if (!certificate) return {};
  std::string text = Describe(certificate);
  X509_free(certificate);
  return text;
}
