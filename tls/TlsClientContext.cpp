/*
 * Builds one OpenSSL client context from the settings and lends it to the transports that Connect
 * makes. The constructor applies the shared settings, chooses the trust store, then loads the
 * optional client certificate; a step that fails throws, and context_ frees the half-built
 * context.
 */
#include "tls/TlsClientContext.h"

#include <openssl/ssl.h>

#include "tls/PemFile.h"
#include "tls/TlsSettings.h"
#include "tls/TlsTransport.h"

void TTlsClientContext::TFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

TTlsClientContext::TTlsClientContext(const TTlsClientSettings& settings) : context_(SSL_CTX_new(TLS_client_method())) {
  if (!context_) throw ETlsError("cannot make a TLS context: " + OpenSslReason("out of memory"));
  SSL_CTX* context = context_.get();
  ApplySharedSettings(context);
  // Without a callback, a certificate that does not verify ends the
  // handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (settings.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context) != 1)
      throw ETlsError("cannot use the system's trust store: " + OpenSslReason("unreadable"));
  } else {
    const int added = TPemFile("CA file", settings.caFile).AddCertificates(SSL_CTX_get_cert_store(context));
    // A damaged certificate gives -1 with its reason queued. A file holding only a key gives 0
    // with nothing queued, so the message ends in "none in it".
    if (added <= 0)
      throw ETlsError("CA file " + settings.caFile + ": no usable certificate: " + OpenSslReason("none in it"));
  }
  // True when exactly one of the two is set; with both empty, no client certificate is loaded.
  if (settings.certFile.empty() != settings.keyFile.empty())
    throw ETlsError(settings.certFile.empty() ? "client key " + settings.keyFile + ": no client certificate with it"
                                              : "client certificate " + settings.certFile + ": no client key with it");
  if (!settings.certFile.empty())
    UseCertificateAndKey(context, {"client certificate", settings.certFile}, {"client key", settings.keyFile});
}

TTlsClientContext::~TTlsClientContext() = default;

std::unique_ptr<TTransport> TTlsClientContext::Connect(int fd, const std::string& hostName) const {
  return std::make_unique<TTlsTransport>(fd, context_.get(), hostName);
}
