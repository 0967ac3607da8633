#include "tls/TlsTransport.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/Log.h"
#include "base/Tick.h"
#include "io/PieceCursor.h"
#include "io/TcpTransport.h"

namespace {

// The BIO OpenSSL writes its records into: they go to the transport, which
// sends them. It takes every byte, so OpenSSL never has to retry a write.
BIO_METHOD* RecordSinkMethod() {
  // Made once and kept for the life of the process, as OpenSSL's own are.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay record sink");
    BIO_meth_set_write_ex(made, [](BIO* bio, const char* bytes, std::size_t size, std::size_t* written) {
      static_cast<TTlsTransport*>(BIO_get_data(bio))->TakeRecords(bytes, size);
      *written = size;
      return 1;
    });
    BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

// The BIO OpenSSL reads the descriptor through: it passes reads on to the
// socket's BIO within the transport's allowance, and past it asks OpenSSL
// to retry, as an empty socket would. OpenSSL's own reading goes on past
// records that hand out nothing while bytes keep coming; this ends it.
BIO_METHOD* ReadAllowanceMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "relay read allowance");
    BIO_meth_set_read_ex(made, [](BIO* bio, char* into, std::size_t size, std::size_t* read) {
      auto* transport = static_cast<TTlsTransport*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      const std::size_t allowed = std::min(size, transport->ReadAllowance());
      if (allowed == 0) {
        *read = 0;
        BIO_set_retry_read(bio);
        return 0;
      }
      const int result = BIO_read_ex(BIO_next(bio), into, allowed, read);
      BIO_copy_next_retry(bio);
      if (result == 1) transport->ReadTaken(*read);
      return result;
    });
    // The end of the stream and the rest are the socket's to tell.
    BIO_meth_set_ctrl(made, [](BIO* bio, int command, long number, void* pointer) {
      return BIO_ctrl(BIO_next(bio), command, number, pointer);
    });
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

// Plaintext for one record: several small pieces are copied together so
// that they share a record, not one each.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Records made and not yet taken by the kernel: one of ours and the
// farewell fit many times over.
constexpr std::size_t kMostHeldRecords = 4 * kRecordBytes;
std::span<char> GatherScratch() {
  static std::array<char, kRecordBytes> scratch;
  return scratch;
}

// The error of an OpenSSL call that failed, for a TIoResult: the system's
// when it has one, EPROTO for a violation of the protocol.
int FailureCode(int sslError) { return sslError == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPROTO; }

// The words of an error OpenSSL queued, or otherwise for none.
std::string ReasonText(unsigned long error, const char* otherwise) {
  const char* text = error ? ERR_reason_error_string(error) : nullptr;
  return text ? text : otherwise;
}

}  // namespace

namespace {

bool IsIpAddress(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// What a client checks the server's certificate against: a name, which it
// also sends so that the server picks its certificate, or an address, which
// a server name may not be.
bool ExpectServer(SSL* ssl, const std::string& host) {
  if (IsIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// An SSL over fd, its records to be written into the transport's sink: the
// server's, or a client's of the host named; std::bad_alloc, before the
// transport takes fd, when OpenSSL has no memory for it.
ssl_st* NewSsl(int fd, ssl_ctx_st* context, std::optional<std::string_view> clientOf) {
  // OpenSSL takes C strings: a NUL would end the name checked early, and
  // an empty one would check none.
  const std::string host(clientOf.value_or(std::string_view()));
  if (clientOf && (host.empty() || host.find('\0') != std::string::npos))
    throw std::invalid_argument("no host name to verify the server by");
  SSL* ssl = SSL_new(context);
  BIO* socket = ssl ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
  BIO* input = socket ? BIO_new(ReadAllowanceMethod()) : nullptr;
  BIO* output = input ? BIO_new(RecordSinkMethod()) : nullptr;
  if (!output) {
    BIO_free(input);
    BIO_free(socket);
    SSL_free(ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_set_bio(ssl, BIO_push(input, socket), output);
  if (!clientOf) {
    SSL_set_accept_state(ssl);
    return ssl;
  }
  SSL_set_connect_state(ssl);
  if (!ExpectServer(ssl, host)) {
    const std::string reason = ReasonText(ERR_peek_error(), "refused");
    ERR_clear_error();
    SSL_free(ssl);
    throw std::invalid_argument("cannot verify the server by " + host + ": " + reason);
  }
  return ssl;
}

}  // namespace

TTlsTransport::TTlsTransport(int fd, ssl_ctx_st* context) : tcp_(fd), ssl_(NewSsl(fd, context, std::nullopt)) {
  Attach();
}

TTlsTransport::TTlsTransport(int fd, ssl_ctx_st* context, std::string_view hostName)
    : tcp_(fd), ssl_(NewSsl(fd, context, hostName)) {
  Attach();
}

void TTlsTransport::Attach() {
  BIO_set_data(SSL_get_wbio(ssl_), this);
  BIO_set_data(SSL_get_rbio(ssl_), this);
  SSL_set_msg_callback_arg(ssl_, this);
  SSL_set_msg_callback(ssl_, [](int written, int, int type, const void* bytes, std::size_t size, SSL*, void* self) {
    if (!written && type == SSL3_RT_HANDSHAKE && size > 0)
      static_cast<TTlsTransport*>(self)->HandshakeMessage(*static_cast<const unsigned char*>(bytes));
  });
}

TTlsTransport::~TTlsTransport() {
  Close();
  SSL_free(ssl_);
}

std::optional<std::size_t> TTlsTransport::Send(std::string_view bytes) {
  const TSendPiece piece{bytes, nullptr};
  const TIoResult result = tcp_.Write({&piece, 1}, 0);
  if (result.status == TIoResult::Status::Failed) {
    failed_ = true;
    return std::nullopt;
  }
  return result.status == TIoResult::Status::Done ? result.bytes : 0;
}

void TTlsTransport::DropRecords() {
  std::string().swap(records_);
  recordsSent_ = 0;
}

void TTlsTransport::TakeRecords(const char* bytes, std::size_t size) {
  if (failed_ || Closed()) return;
  // A write waits while a record does, so only the answers to the peer's
  // own messages (key updates) pile up here: a peer that asks for them and
  // reads none is cut off before they take the server's memory.
  if (records_.size() - recordsSent_ + size > kMostHeldRecords) {
    failed_ = true;
    DropRecords();
    return;
  }
  // With nothing queued the record goes to the kernel at once, uncopied.
  if (records_.empty()) {
    const std::optional<std::size_t> taken = Send({bytes, size});
    if (!taken) return;
    bytes += *taken;
    size -= *taken;
  }
  records_.append(bytes, size);
}

void TTlsTransport::HandshakeMessage(int type) {
  if (type == SSL3_MT_KEY_UPDATE) {
    CountKeyUpdate();
  } else if (established_ && type == (SSL_is_server(ssl_) ? SSL3_MT_CLIENT_HELLO : SSL3_MT_HELLO_REQUEST)) {
    // Renegotiation is off; OpenSSL would refuse it with a warning and go
    // on, leaving the peer to fail or to ask again.
    Violated("asked to renegotiate");
  }
}

void TTlsTransport::CountKeyUpdate() {
  const std::uint32_t now = Tick::Now();
  if (static_cast<std::uint32_t>(now - keyUpdatesSince_) >= 1000) {
    keyUpdatesSince_ = now;
    keyUpdates_ = 0;
  }
  if (++keyUpdates_ <= kMostKeyUpdatesPerSecond) return;
  std::string what = "sent more than ";
  what.append(std::to_string(kMostKeyUpdatesPerSecond)).append(" key updates in a second");
  Violated(what);
}

void TTlsTransport::Violated(std::string_view what) {
  if (violated_) return;
  violated_ = true;
  failureReason_ = what;
  // OpenSSL then drops what follows, as after the peer's close_notify, so
  // the records it already holds are not answered either.
  SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
  Log::Write(Log::Level::Debug, "tls", [what] { return std::string("TLS peer ").append(what); });
}

std::optional<TCloseCause> TTlsTransport::EndCause() const {
  if (violated_ || protocolFailed_) return TCloseCause::ProtocolError;
  return std::nullopt;
}

bool TTlsTransport::SendRecords() {
  while (!failed_ && recordsSent_ < records_.size()) {
    const std::optional<std::size_t> taken = Send(std::string_view(records_).substr(recordsSent_));
    if (!taken) break;
    if (*taken == 0) return true;
    recordsSent_ += *taken;
  }
  // An idle connection keeps no output memory.
  DropRecords();
  return !failed_;
}

TIoResult TTlsTransport::Failed(int error) {
  // A fatal alert is worth one attempt; nothing else follows it.
  SendRecords();
  failed_ = true;
  DropRecords();
  return {TIoResult::Status::Failed, 0, error};
}

THandshake TTlsTransport::Handshake() {
  if (established_) return THandshake::Ready;
  if (failed_ || Closed()) return THandshake::Finished;
  readAllowance_ = kMostReadPerCall;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    established_ = true;
    return SendRecords() ? THandshake::Ready : THandshake::Finished;
  }
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return SendRecords() ? THandshake::Waiting : THandshake::Finished;
  }
  // Refused (an old version, plaintext, a bad message, a certificate that
  // does not verify) or gone: the alert, if any, is written in the closing
  // handshake, and the connection ends.
  const long verified = SSL_get_verify_result(ssl_);
  failureReason_ = verified != X509_V_OK
                       ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified)
                       : ReasonText(ERR_peek_error(), "the peer went away");
  ERR_clear_error();
  Log::Write(Log::Level::Debug, "tls", [this] { return "TLS handshake failed: " + failureReason_; });
  return THandshake::Finished;
}

TIoResult TTlsTransport::Read(std::span<char> into) {
  if (pendingError_ != 0) return {TIoResult::Status::Failed, 0, std::exchange(pendingError_, 0)};
  if (endDue_) return {TIoResult::Status::Ended, 0, 0};
  if (failed_ || !established_) return {TIoResult::Status::Failed, 0, EPIPE};
  std::size_t got = 0;
  readAllowance_ = kMostReadPerCall;
  // Stays false when the caller's room ran out first.
  drained_ = false;
  TIoResult ending{TIoResult::Status::WouldBlock, 0, 0};
  while (got < into.size()) {
    ERR_clear_error();
    std::size_t read = 0;
    if (SSL_read_ex(ssl_, into.data() + got, into.size() - got, &read) == 1) {
      got += read;
      // What OpenSSL holds is taken while it is there; the descriptor's
      // readiness brings the rest.
      if (!SSL_has_pending(ssl_)) {
        drained_ = true;
        break;
      }
      continue;
    }
    const int error = SSL_get_error(ssl_, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      drained_ = true;
      break;
    }
    // The peer's close_notify, or its end of the stream without one: our
    // packets delimit themselves, so either is an orderly end.
    if (error == SSL_ERROR_ZERO_RETURN) {
      ending = {TIoResult::Status::Ended, 0, 0};
    } else {
      ending = {TIoResult::Status::Failed, 0, FailureCode(error)};
      protocolFailed_ = error == SSL_ERROR_SSL;
      if (protocolFailed_ && !violated_) failureReason_ = ReasonText(ERR_peek_error(), "protocol error");
    }
    ERR_clear_error();
    break;
  }
  if (violated_ && ending.status != TIoResult::Status::Failed) ending = {TIoResult::Status::Failed, 0, EPROTO};
  // Reading may have made records of its own (a key update's answer).
  const bool sending = SendRecords();
  if (ending.status == TIoResult::Status::Failed || !sending) {
    const int code = ending.status == TIoResult::Status::Failed ? ending.error : EPIPE;
    Failed(code);
    if (got == 0) return {TIoResult::Status::Failed, 0, code};
    pendingError_ = code;
  } else if (ending.status == TIoResult::Status::Ended) {
    if (got == 0) return ending;
    endDue_ = true;
  }
  if (got == 0) return {TIoResult::Status::WouldBlock, 0, 0};
  return {TIoResult::Status::Done, got, 0};
}

bool TTlsTransport::HasBufferedInput() const {
  // What OpenSSL holds after a read that asked the socket for more is part
  // of a record, which only the socket can complete.
  return pendingError_ != 0 || endDue_ || (established_ && !failed_ && !drained_ && SSL_has_pending(ssl_) == 1);
}

TIoResult TTlsTransport::Write(std::span<const TSendPiece> pieces, std::size_t skip) {
  if (failed_ || Closed()) return {TIoResult::Status::Failed, 0, EPIPE};
  if (!SendRecords()) return Failed(EPIPE);
  if (!records_.empty()) return {TIoResult::Status::WouldBlock, 0, 0};
  std::size_t consumed = 0;
  TPieceCursor cursor(pieces, skip);
  while (!cursor.Done()) {
    // A piece of a record's size or more goes as it is; smaller ones are
    // gathered.
    std::string_view plain = cursor.Front().substr(0, kRecordBytes);
    if (plain.size() < kRecordBytes && cursor.Rest().size() > 1) {
      const std::span<char> scratch = GatherScratch();
      std::size_t gathered = 0;
      for (TPieceCursor gather = cursor; !gather.Done() && gathered < scratch.size();) {
        const std::string_view bytes = gather.Front();
        const std::size_t count = std::min(bytes.size(), scratch.size() - gathered);
        std::memcpy(scratch.data() + gathered, bytes.data(), count);
        gathered += count;
        gather.Advance(count);
      }
      plain = std::string_view(scratch.data(), gathered);
    }
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1) {
      const int error = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      writeWantsRead_ = error == SSL_ERROR_WANT_READ;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      const TIoResult failure = Failed(FailureCode(error));
      if (consumed == 0) return failure;
      break;
    }
    writeWantsRead_ = false;
    consumed += written;
    cursor.Advance(written);
    // The kernel took less than the record: it is full for now.
    if (failed_ || !records_.empty()) break;
  }
  if (failed_ && consumed == 0) return {TIoResult::Status::Failed, 0, EPIPE};
  if (consumed == 0) return {TIoResult::Status::WouldBlock, 0, 0};
  return {TIoResult::Status::Done, consumed, 0};
}

std::uint32_t TTlsTransport::Interest(bool wantRead, bool wantWrite) const {
  const bool read = wantRead || writeWantsRead_;
  const bool write = !records_.empty() || (wantWrite && !writeWantsRead_);
  return (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
}

bool TTlsTransport::StartClosing(TCloseCause cause) {
  if (failed_ || Closed() || cause == TCloseCause::Failed) return false;
  if (established_ && !shutdownSent_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    shutdownSent_ = true;
  }
  return SendRecords() && !records_.empty();
}

bool TTlsTransport::FinishClosing() { return !SendRecords() || records_.empty(); }

void TTlsTransport::Close() {
  if (Closed()) return;
  // The farewell goes if the kernel takes it now; the transport waits for
  // nothing here.
  StartClosing(TCloseCause::Normal);
  tcp_.Close();
  DropRecords();
}
