#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/TcpTransport.h"
#include "io/Transport.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

// Either side of a TLS connection on a non-blocking descriptor, which it
// owns (from construction on: a failed one leaves it to the caller). OpenSSL reads the descriptor itself but writes
// into this transport's own buffer of records, which goes out as the kernel takes it: a record, once made, is never
// made again, so OpenSSL never waits to write and the caller may offer any bytes on the next write. At most one record
// of the caller's waits here before the transport takes no more; the answers to the peer's own messages are bounded
// apart.
//
// Read hands out what the records decrypt to; what OpenSSL holds beyond
// that (records read ahead, the rest of one that did not fit) is reported
// by HasBufferedInput, since the descriptor will not signal it again.
//
// One Read or Handshake takes at most kMostReadPerCall bytes from the
// descriptor, whatever records they hold, and returns; level-triggered
// readiness brings the rest. A peer that sends more than
// kMostKeyUpdatesPerSecond key updates within a second, or asks to
// renegotiate, fails, and so does one whose records break the protocol:
// EndCause tells these from a broken connection. A client verifies the
// server's certificate in its handshake (its context says against what).
class TTlsTransport final : public TTransport {
 public:
  // As much as one receive of a plain connection takes: OpenSSL would
  // otherwise go on reading records that hand out nothing (key updates)
  // for as long as the peer sends them.
  static constexpr std::size_t kMostReadPerCall = 64 * 1024;
  // A client's library updates its keys after gigabytes, its application
  // when it chooses: eight in a second is far beyond either, and each one
  // costs a key derivation and, when asked for, an answer.
  static constexpr int kMostKeyUpdatesPerSecond = 8;

  // Both own fd from the call on: they close it too when they throw.
  // The server side of an accepted connection.
  TTlsTransport(int fd, ssl_ctx_st* context);
  // The client side of a connection to hostName: a DNS name, sent as the
  // server name and checked against the certificate, or an IP address,
  // checked alone. std::invalid_argument for a name no certificate could
  // be checked against (none, or one holding a NUL).
  TTlsTransport(int fd, ssl_ctx_st* context, std::string_view hostName);
  ~TTlsTransport() override;
  TTlsTransport(const TTlsTransport&) = delete;
  TTlsTransport& operator=(const TTlsTransport&) = delete;

  int Handle() const override { return tcp_.Handle(); }
  TIoResult Read(std::span<char> into) override;
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override;
  bool HasBufferedInput() const override;
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override;
  bool HasPendingOutput() const override { return !records_.empty(); }
  bool WriteWaitsForRead() const override { return writeWantsRead_; }
  std::optional<TCloseCause> EndCause() const override;
  std::string FailureReason() const override { return failureReason_; }
  THandshake Handshake() override;
  bool StartClosing(TCloseCause cause) override;
  bool FinishClosing() override;
  void Close() override;

  // Called by the record buffer's BIO: OpenSSL's output, to be sent.
  void TakeRecords(const char* bytes, std::size_t size);
  // Called by the BIO OpenSSL reads through: how many more bytes this call
  // may take from the descriptor, and how many it took.
  std::size_t ReadAllowance() const { return readAllowance_; }
  void ReadTaken(std::size_t size) { readAllowance_ -= size; }
  // Called for each handshake message of the peer's.
  void HandshakeMessage(int type);

 private:
  // Ties OpenSSL's BIOs and message callback to this transport.
  void Attach();
  bool Closed() const { return tcp_.Handle() < 0; }
  // Sends bytes as far as the kernel takes them: how many, or none when
  // the connection failed.
  std::optional<std::size_t> Send(std::string_view bytes);
  // Sends what the record buffer holds, as far as the kernel takes it;
  // false when the connection failed.
  bool SendRecords();
  void DropRecords();
  // A failure of the connection: nothing more is read or written, but an
  // alert OpenSSL queued still gets one attempt.
  TIoResult Failed(int error);
  void CountKeyUpdate();
  // The peer broke the rules: OpenSSL reads nothing more of it, and the
  // read under way fails.
  void Violated(std::string_view what);

  // The descriptor, for the records' sends and an orderly close; OpenSSL
  // reads it itself. Made first, so that it is closed when OpenSSL cannot
  // make the rest.
  TTcpTransport tcp_;
  ssl_st* ssl_;
  // Records made and not yet taken by the kernel; released when empty.
  std::string records_;
  std::size_t recordsSent_ = 0;
  bool established_ = false;
  bool failed_ = false;
  // The peer's close_notify came with the last bytes read: the next read
  // reports the end.
  bool endDue_ = false;
  // A failure that came after the last bytes read, for the next read.
  int pendingError_ = 0;
  bool shutdownSent_ = false;
  // The last read took all OpenSSL held and asked the socket for more,
  // which had none or none the read's allowance could take.
  bool drained_ = false;
  bool writeWantsRead_ = false;
  std::size_t readAllowance_ = 0;
  // The peer's key updates in the second that began at keyUpdatesSince_.
  std::uint32_t keyUpdatesSince_ = 0;
  int keyUpdates_ = 0;
  // The peer broke the rules (Violated).
  bool violated_ = false;
  // A read failed on records that broke the protocol (or on the peer's
  // fatal alert), not on the socket.
  bool protocolFailed_ = false;
  // What FailureReason tells.
  std::string failureReason_;
};
