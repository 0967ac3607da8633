#include "Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>

namespace {

std::string ErrorQueueText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

TlsContext::TlsContext(const std::string& caFile) : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (ctx_ == nullptr) throw std::runtime_error("TLS: " + ErrorQueueText());
  const bool ok = SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) == 1 &&
                  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx_), "127.0.0.1") == 1;
  if (!ok) {
    const std::string reason = ErrorQueueText();
    SSL_CTX_free(ctx_);
    throw std::runtime_error("--tls-ca " + caFile + ": " + reason);
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  // Sends may stop part way and resume from a buffer that has grown and
  // moved since; idle connections hold no buffers; a receive takes as many
  // records as the socket has, which is why bytes OpenSSL holds must be
  // looked for after a read.
  SSL_CTX_set_mode(ctx_,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx_, 1);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* TlsContext::NewSession(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

std::string TakeTlsError(const SSL* ssl) {
  std::string text = ErrorQueueText();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(text.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
  return text.empty() ? "the connection ended during the handshake" : text;
}
