#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace support {

// A redis-server of the test's own, on a free loopback port, in a
// temporary folder, saving nothing unless told to (SAVE); extra arguments
// add settings ("--requirepass", "pw"). Stopped and its folder removed when
// it goes.
class RedisServer {
 public:
  // The server's certificate and key, and the CA its clients' certificates
  // must come from; with them it speaks TLS only.
  struct TlsFiles {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
  };

  explicit RedisServer(std::vector<std::string> extra = {}, std::optional<TlsFiles> tls = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  // redis:// or, with TLS, rediss://, on 127.0.0.1.
  std::string Url(const std::string& userInfo = "", int db = 0) const;

  // Ends it at once, as a crash would: what it was doing is lost, and so
  // is what it holds unless a SAVE wrote it to its folder.
  void Kill();
  // Starts it again on the same port and folder, loading what was saved.
  void Restart();
  // Stops and continues the process, as a stalled machine would: its
  // sockets stay open and answer nothing meanwhile.
  void Pause();
  void Resume();

 private:
  // False when it ended before listening (its port was taken meanwhile).
  bool Launch();

  std::vector<std::string> extra_;
  std::optional<TlsFiles> tls_;
  std::string binary_;
  std::string folder_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace support
