#include "tests/tls/TlsTestClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TTlsTestClient::TTlsTestClient(int fd, const std::string& caFile, int maxVersion)
    : fd_(fd), context_(SSL_CTX_new(TLS_client_method())) {
  if (!context_) throw std::runtime_error("no client context");
  SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (maxVersion != 0) {
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_min_proto_version(context_, 0);
    SSL_CTX_set_max_proto_version(context_, maxVersion);
  }
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  SSL_set1_host(ssl_, "localhost");
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set_connect_state(ssl_);
  SSL_set_msg_callback_arg(ssl_, this);
  SSL_set_msg_callback(ssl_, [](int written, int, int type, const void* bytes, std::size_t size, SSL*, void* self) {
    auto* client = static_cast<TTlsTestClient*>(self);
    if (written) return;
    if (type == SSL3_RT_HEADER) ++client->records_;
    if (type == SSL3_RT_HANDSHAKE && size > 0 && *static_cast<const unsigned char*>(bytes) == SSL3_MT_KEY_UPDATE)
      ++client->keyUpdates_;
  });
}

TTlsTestClient::~TTlsTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  // SSL_set_fd leaves the descriptor with the caller, so it is closed here, unless Reset already
  // did.
  if (fd_ >= 0) close(fd_);
}

void TTlsTestClient::Reset() {
  // Lingering for zero seconds makes close send a TCP reset instead of an orderly end.
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd_);
  fd_ = -1;
}

int TTlsTestClient::Handshake() {
  // SSL_get_error also looks at the thread's error queue, so a stale entry would turn a mere wait
  // into a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return 1;
  const int error = SSL_get_error(ssl_, result);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  failed_ = true;
  return -1;
}

int TTlsTestClient::Write(const std::string& bytes) {
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1) return static_cast<int>(written);
  const int error = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  failed_ = true;
  return -1;
}

void TTlsTestClient::ReadAvailable() {
  char buffer[16384];
  for (;;) {
    ERR_clear_error();
    std::size_t read = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &read) == 1) {
      received.append(buffer, read);
      continue;
    }
    const int error = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) closeNotified_ = true;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_ZERO_RETURN)
      failed_ = true;
    return;
  }
}

void TTlsTestClient::SendCloseNotify() {
  ERR_clear_error();
  // One call sends close_notify and does not wait for the peer's.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}
