#pragma once

#include <functional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

// The client end of a TLS connection for the tests, on a non-blocking
// descriptor that it owns: OpenSSL's own socket handling, verifying the
// server against a CA file (the test's self-signed certificate) and the
// name localhost. Every call does what it can now and says how it went;
// the tests pump it and the server's transport in turn.
class TTlsTestClient {
 public:
  // maxVersion: TLS1_1_VERSION and so on; 0 for OpenSSL's newest.
  TTlsTestClient(int fd, const std::string& caFile, int maxVersion = 0);
  ~TTlsTestClient();
  TTlsTestClient(const TTlsTestClient&) = delete;
  TTlsTestClient& operator=(const TTlsTestClient&) = delete;

  // 1 done, 0 waiting, -1 failed.
  int Handshake();
  // Bytes written (0 when it would block); -1 when the connection failed.
  int Write(const std::string& bytes);
  // What has arrived and decrypts now, appended to received.
  void ReadAvailable();
  // The server's close_notify has arrived.
  bool CloseNotified() const { return closeNotified_; }
  bool Failed() const { return failed_; }
  void SendCloseNotify();
  // Closes the descriptor with a reset.
  void Reset();
  // Records received, by their headers.
  int RecordsReceived() const { return records_; }
  // The server's KeyUpdate messages received.
  int KeyUpdatesReceived() const { return keyUpdates_; }
  int Handle() const { return fd_; }
  ssl_st* Ssl() const { return ssl_; }

  std::string received;

 private:
  int fd_;
  ssl_ctx_st* context_;
  ssl_st* ssl_;
  bool closeNotified_ = false;
  bool failed_ = false;
  int records_ = 0;
  int keyUpdates_ = 0;
};
