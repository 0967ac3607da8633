#include "tls/TlsSettings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/PemFile.h"
#include "tls/TlsError.h"

std::string OpenSslReason(const char* otherwise) {
  const unsigned long error = ERR_peek_error();
  ERR_clear_error();
  const char* reason = error ? ERR_reason_error_string(error) : nullptr;
  return reason ? reason : otherwise;
}

void ApplySharedSettings(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Received plaintext (a login's password among it) is zeroed in
  // OpenSSL's record buffer once it is handed on, not left there until
  // the next record overwrites it.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                   SSL_OP_CLEANSE_PLAINTEXT);
  // Partial writes let a large send go out record by record; released
  // buffers keep an idle connection small.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // Key exchange by X25519, or by P-256, which TLS 1.3 asks of every
  // client. OpenSSL takes the first key share a client sends among the
  // groups allowed, so the dearer curves (P-384 costs a handshake several
  // times what X25519 does) are not allowed at all: a client that leads
  // with one is asked for X25519 or P-256 instead.
  if (SSL_CTX_set1_groups_list(context, "X25519:P-256") != 1)
    throw ETlsError("cannot set the key exchange groups: " + OpenSslReason("unsupported"));
  // Records that arrive together are read with one receive.
  SSL_CTX_set_read_ahead(context, 1);
}

void UseCertificateAndKey(SSL_CTX* context, const TPemSetting& cert, const TPemSetting& key) {
  const std::string certName = std::string(cert.setting) + " " + cert.file;
  const std::string keyName = std::string(key.setting) + " " + key.file;
  if (!TPemFile(cert.setting, cert.file).UseAsCertificateChain(context))
    throw ETlsError(certName + ": no usable certificate: " + OpenSslReason("unreadable"));
  EVP_PKEY* privateKey = TPemFile(key.setting, key.file).ReadPrivateKey(context);
  if (!privateKey) throw ETlsError(keyName + ": no usable private key: " + OpenSslReason("unreadable"));
  const int keyUsed = SSL_CTX_use_PrivateKey(context, privateKey);
  EVP_PKEY_free(privateKey);
  const std::string mismatch = keyName + ": does not match the certificate in " + cert.file;
  if (keyUsed != 1) {
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      throw ETlsError(mismatch);
    }
    throw ETlsError(keyName + ": no usable private key: " + OpenSslReason("unreadable"));
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    throw ETlsError(mismatch);
  }
}
