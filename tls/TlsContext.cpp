#include "tls/TlsContext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <exception>
#include <new>
#include <string_view>

#include "base/RegularFile.h"
#include "tls/TlsTransport.h"

namespace {

// The reason of the first error OpenSSL queued, the cause of those after
// it, and the queue emptied.
std::string OpenSslReason(const char* otherwise) {
  const unsigned long error = ERR_peek_error();
  ERR_clear_error();
  const char* reason = error ? ERR_reason_error_string(error) : nullptr;
  return reason ? reason : otherwise;
}

// A chain of a dozen certificates, or the largest RSA key, is some tens of
// KiB; a file past this is no certificate or key, and OpenSSL would read it
// whole at a reload.
constexpr std::size_t kMostPemBytes = 256 * 1024;

// The text of a certificate or key file, read once with the cap; OpenSSL
// parses it from memory, so what it reads is what was checked. Wiped when
// dropped, since it may hold the key.
class TPemFile {
 public:
  // A file that cannot be read, or holds no PEM block, is said so plainly
  // before OpenSSL calls it "system lib" or "unsupported".
  TPemFile(const char* setting, const std::string& file) {
    // Room for all it may hold, so that growing leaves no copy behind.
    text_.reserve(kMostPemBytes);
    const std::string why = ReadRegularFile(file, kMostPemBytes, [this](std::string_view piece) { text_ += piece; });
    if (!why.empty()) throw ETlsError(std::string(setting) + " " + file + ": cannot read: " + why);
    if (!text_.starts_with("-----BEGIN ") && text_.find("\n-----BEGIN ") == std::string::npos)
      throw ETlsError(std::string(setting) + " " + file + ": not PEM (no -----BEGIN line)");
  }
  ~TPemFile() { OPENSSL_cleanse(text_.data(), text_.size()); }
  TPemFile(const TPemFile&) = delete;
  TPemFile& operator=(const TPemFile&) = delete;

  // A memory BIO that reads the text, to be freed by the caller.
  BIO* NewBio() const {
    BIO* bio = BIO_new_mem_buf(text_.data(), static_cast<int>(text_.size()));
    if (!bio) throw std::bad_alloc();
    return bio;
  }

 private:
  std::string text_;
};

// The certificate and the chain behind it, as SSL_CTX_use_certificate_chain_file
// takes them from a file; false with OpenSSL's reason queued.
bool UseCertificateChain(SSL_CTX* context, const TPemFile& pem) {
  BIO* bio = pem.NewBio();
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(context);
  void* data = SSL_CTX_get_default_passwd_cb_userdata(context);
  X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, callback, data);
  bool used = certificate && SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_clear_chain_certs(context);
  X509_free(certificate);
  while (used) {
    X509* authority = PEM_read_bio_X509(bio, nullptr, callback, data);
    if (!authority) break;
    used = SSL_CTX_add0_chain_cert(context, authority) == 1;
    if (!used) X509_free(authority);
  }
  BIO_free(bio);
  // The end of the text reads as a block that does not start.
  const unsigned long error = ERR_peek_last_error();
  if (used && ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) ERR_clear_error();
  return used && ERR_peek_error() == 0;
}

// The first private key of the text, or none with OpenSSL's reason queued.
EVP_PKEY* ReadPrivateKey(SSL_CTX* context, const TPemFile& pem) {
  BIO* bio = pem.NewBio();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(context),
                                          SSL_CTX_get_default_passwd_cb_userdata(context));
  BIO_free(bio);
  return key;
}

std::string NameText(const X509_NAME* name) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (!memory) return {};
  X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<std::size_t>(size > 0 ? size : 0));
  BIO_free(memory);
  return text;
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (!ASN1_TIME_to_tm(time, &parts)) return "(unreadable)";
  char text[32];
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
  try {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // Received plaintext (a login's password among it) is zeroed in
    // OpenSSL's record buffer once it is handed on, not left there until
    // the next record overwrites it.
    SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_CLEANSE_PLAINTEXT);
    // Partial writes let a large send go out record by record; released
    // buffers keep an idle connection small.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
    // Key exchange by X25519, or by P-256, which TLS 1.3 asks of every
    // client. OpenSSL takes the first key share a client sends among the
    // groups allowed, so the dearer curves (P-384 costs a handshake several
    // times what X25519 does) are not allowed at all: a client that leads
    // with one is asked for X25519 or P-256 instead.
    if (SSL_CTX_set1_groups_list(context_, "X25519:P-256") != 1)
      throw ETlsError("cannot set the key exchange groups: " + OpenSslReason("unsupported"));
    // Records that arrive together are read with one receive.
    SSL_CTX_set_read_ahead(context_, 1);
    // Resumption by tickets only: the server keeps no session of its own, so
    // no client can fill a cache. One ticket per connection is enough for a
    // client that reconnects.
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context_, 1);
    if (replaced) {
      unsigned char keys[80];
      if (SSL_CTX_get_tlsext_ticket_keys(replaced->context_, keys, sizeof keys) == 1)
        SSL_CTX_set_tlsext_ticket_keys(context_, keys, sizeof keys);
      OPENSSL_cleanse(keys, sizeof keys);
    }

    if (!UseCertificateChain(context_, TPemFile("tls-cert", certFile)))
      throw ETlsError("tls-cert " + certFile + ": no usable certificate: " + OpenSslReason("unreadable"));
    EVP_PKEY* key = ReadPrivateKey(context_, TPemFile("tls-key", keyFile));
    if (!key) throw ETlsError("tls-key " + keyFile + ": no usable private key: " + OpenSslReason("unreadable"));
    const int keyUsed = SSL_CTX_use_PrivateKey(context_, key);
    EVP_PKEY_free(key);
    const std::string mismatch = "tls-key " + keyFile + ": does not match the certificate in " + certFile;
    if (keyUsed != 1) {
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        throw ETlsError(mismatch);
      }
      throw ETlsError("tls-key " + keyFile + ": no usable private key: " + OpenSslReason("unreadable"));
    }
    if (SSL_CTX_check_private_key(context_) != 1) {
      ERR_clear_error();
      throw ETlsError(mismatch);
    }
    const X509* certificate = SSL_CTX_get0_certificate(context_);
    subject_ = NameText(X509_get_subject_name(certificate));
    expiry_ = TimeText(X509_get0_notAfter(certificate));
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
  ERR_clear_error();
  if (!certificate) return {};
  std::string text = Describe(certificate);
  X509_free(certificate);
  return text;
}
