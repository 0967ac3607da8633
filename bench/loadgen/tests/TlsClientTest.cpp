// The load generator's TLS clients against a scripted TLS server on
// loopback. Bytes that OpenSSL has read ahead raise no readiness, so a
// client that forgets them waits for ever while the server waits for it:
// a benchmark would then report a lost or stalled run, not a slow server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChatCodec.h"
#include "Client.h"
#include "tests/tls/TestCertificate.h"
#include "Tls.h"
#include "Worker.h"

namespace {

using K = Event::Kind;

const std::string kGreeting =
    std::string("<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>") +
    '\n' + '\0';

// One TLS 1.2 connection, served by hand: the handshake runs through
// memory buffers, so that the server's last flight and the records after it
// leave in a single send, as a server that writes its greeting at once
// would have them arrive.
class ScriptedServer {
 public:
  ScriptedServer(const TTestCertificate& identity, std::vector<std::string> records) : records_(std::move(records)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t length = sizeof address_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(context_, identity.CertFile().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, identity.KeyFile().c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }

  const sockaddr_in& Address() const { return address_; }
  bool HandshakeDone() const { return handshakeDone_; }

 private:
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(context_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    char buffer[16384];
    for (int result; (result = SSL_do_handshake(ssl)) != 1;) {
      if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) break;
      SendAll(fd, out);
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      BIO_write(in, buffer, static_cast<int>(got));
    }
    if (SSL_is_init_finished(ssl)) {
      handshakeDone_ = true;
      for (const std::string& record : records_) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
      SendAll(fd, out);
      // Holds the connection until the client leaves.
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    } else {
      SendAll(fd, out);  // the alert, if any
    }
    SSL_free(ssl);
    close(fd);
  }

  static void SendAll(int fd, BIO* out) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0) send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    BIO_reset(out);
  }

  std::vector<std::string> records_;
  int listener_ = -1;
  sockaddr_in address_{};
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
  std::atomic<bool> handshakeDone_{false};
};

// A client that only records what it hears.
class Recorder final : public Client {
 public:
  explicit Recorder(Worker& worker) : Client(worker, std::make_unique<ChatCodec>()) {}

  void Start() override { Connect(); }

  std::vector<K> Kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  bool Lost() const { return lost_; }

 protected:
  void OnEvent(const Event& event) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(event.kind);
  }
  void OnLost() override { lost_ = true; }

 private:
  std::mutex mutex_;
  std::vector<K> kinds_;
  std::atomic<bool> lost_{false};
};

template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs one client against a server that sends records right behind its
// handshake; returns what the client heard once it heard `expected` events
// or gave up.
struct Exchange {
  Exchange(const TTestCertificate& serverIdentity, const std::string& caFile, std::vector<std::string> records)
      : server(serverIdentity, std::move(records)), tls(caFile), worker(server.Address(), 0, &tls) {
    auto owned = std::make_unique<Recorder>(worker);
    client = owned.get();
    worker.Adopt(std::move(owned));
    worker.Start();
  }
  ~Exchange() { worker.Stop(); }

  ScriptedServer server;
  TlsContext tls;
  Worker worker;
  Recorder* client;
};

TEST(TlsClient, HearsRecordsThatCameWithTheHandshakesLastFlight) {
  const TTestCertificate identity;
  // The greeting alone, then a poll answer of three packets in records of their own.
  const std::vector<std::vector<std::string>> scripts = {
      {kGreeting},
      {kGreeting, "SendTo=Other\r\nFrom=1\r\nTs=2\r\nBody=x\r\n\x07", "Code=UserIn\r\n\x07", "\x07"},
  };
  for (const auto& records : scripts) {
    Exchange exchange(identity, identity.CertFile(), records);
    const std::vector<K> expected = records.size() == 1
                                        ? std::vector<K>{K::Greeting}
                                        : std::vector<K>{K::Greeting, K::Message, K::Notice, K::AnswerEnd};
    EXPECT_TRUE(WaitFor([&] { return exchange.client->Kinds().size() >= expected.size(); }))
        << "records: " << records.size();
    EXPECT_EQ(exchange.client->Kinds(), expected);
    EXPECT_FALSE(exchange.client->Lost());
  }
}

TEST(TlsClient, ServerWhoseCertificateTheCaDidNotSignIsLost) {
  const TTestCertificate served;
  const TTestCertificate other("other");
  Exchange exchange(served, other.CertFile(), {kGreeting});
  EXPECT_TRUE(WaitFor([&] { return exchange.client->Lost(); }));
  EXPECT_TRUE(exchange.client->Kinds().empty());
  EXPECT_FALSE(exchange.server.HandshakeDone());
}

}  // namespace
