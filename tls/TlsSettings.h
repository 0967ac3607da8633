#pragma once

#include <string>

struct ssl_ctx_st;

// What the server's and the client's contexts share.

// The reason of the first error OpenSSL queued, or otherwise when none
// was; the queue emptied.
std::string OpenSslReason(const char* otherwise);

// The settings of every TLS connection of ours, either side: TLS 1.2 and
// 1.3 only, key exchange by X25519 or P-256, no compression, no
// renegotiation, and the modes and read-ahead TTlsTransport relies on.
// ETlsError when OpenSSL refuses one.
void ApplySharedSettings(ssl_ctx_st* context);

// A PEM file and the name of the setting it came from, for messages.
struct TPemSetting {
  const char* setting;
  const std::string& file;
};

// Loads the certificate (with its chain) and its private key; ETlsError,
// naming the files, when either cannot serve or they do not match.
void UseCertificateAndKey(ssl_ctx_st* context, const TPemSetting& cert, const TPemSetting& key);
