#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/SendPiece.h"

// Why a connection closes. A transport may tell the peer (a WebSocket close
// code); the rest of the server tells closes apart by it.
enum class TCloseCause {
  Normal,         // the server's own decision: a logout
  Displaced,      // a newer login took the user ID
  Idle,           // silent for too long
  PeerClosed,     // the peer ended the connection in order
  Failed,         // the transport broke (a reset): nothing more can be sent
  ReceiveCap,     // received bytes not yet a packet, or one message, too large
  QueueCap,       // the client's queue passed its cap
  OutputCap,      // unsent output passed its cap
  Flooding,       // a sender throttled for too long
  Evicted,        // closed to make room for a newcomer: it never logged in
  ProtocolError,  // the peer broke its transport's rules (a WebSocket frame,
                  // a TLS renegotiation)
  ServerError,    // the server failed while handling the connection's input
  ClusterLost,    // the node left its cluster: the client is to connect again
  Shutdown,       // the server stops; the last
};

constexpr std::size_t kCloseCauseCount = static_cast<std::size_t>(TCloseCause::Shutdown) + 1;

// What a log line calls the cause: "logout", "queue cap", ...
const char* CloseCauseName(TCloseCause cause);

// Where a transport's opening exchange (a handshake) stands.
enum class THandshake {
  Waiting,   // not done: call again on the readiness Interest asks for
  Ready,     // the connection may begin
  Finished,  // the transport ended without a connection (it answered a
             // request or refused one); it may still have bytes to write
};

// The outcome of one read or write on a transport.
struct TIoResult {
  enum class Status {
    Done,        // bytes moved (a write may have taken only part)
    WouldBlock,  // nothing now; readiness will tell when
    Ended,       // the input ended (reads only): the peer closed its side
                 // in order, or the transport stopped reading it
    Failed,      // the connection is broken; error says why
  };
  Status status = Status::Done;
  std::size_t bytes = 0;
  int error = 0;
};

// What reads took from the peer that the connection above never receives
// as bytes: frames a transport handles itself (a WebSocket ping), and their
// size on the wire.
struct TUnseenInput {
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

// How the bytes of one connection travel: plain TCP, TLS, WebSocket over either. The
// connection above it frames nothing and knows nothing of the protocol on
// the wire; it reads, writes and tells what readiness it waits for.
class TTransport {
 public:
  virtual ~TTransport() = default;

  // The descriptor the loop watches.
  virtual int Handle() const = 0;
  // Reads at most into.size() bytes of what has arrived.
  virtual TIoResult Read(std::span<char> into) = 0;
  // Writes as much of the pieces, in order, as the transport takes now;
  // the first skip bytes of the first piece were written before.
  virtual TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) = 0;
  // Bytes already received and decoded that no readiness will report,
  // because the descriptor has given them up already (TLS records).
  virtual bool HasBufferedInput() const { return false; }
  // What the reads since the last call took that they handed on nothing
  // for, so that the peer can be made to pay for it as for what it sends.
  virtual TUnseenInput TakeUnseenInput() { return {}; }
  // The epoll events to wait for, given what the connection wants: a TLS
  // transport may need to read in order to write, or the other way round.
  virtual std::uint32_t Interest(bool wantRead, bool wantWrite) const = 0;
  // Output the transport holds of its own (a handshake answer, the rest of
  // a frame the kernel took only part of, a control frame): written by a
  // Write of no pieces, on the write readiness Interest then asks for.
  virtual bool HasPendingOutput() const { return false; }
  // A write that could not go on until the peer's bytes are read (TLS
  // asking for a handshake message): read readiness then retries it, and
  // write readiness, which says nothing of it, is not asked for.
  virtual bool WriteWaitsForRead() const { return false; }
  // Why the transport ended or failed its input, when it did so for a
  // reason of its own (the peer broke the protocol): asked after a read
  // that Ended or Failed. Otherwise an end is the peer's close and a
  // failure a broken connection.
  virtual std::optional<TCloseCause> EndCause() const { return std::nullopt; }
  // Why the handshake or the connection failed, in words for a log line
  // (a certificate that did not verify, the peer's alert), when the
  // transport knows more than its results say.
  virtual std::string FailureReason() const { return {}; }

  // Drives the opening exchange before the connection exists. A transport
  // without one is ready at once.
  virtual THandshake Handshake() { return THandshake::Ready; }
  // Starts an orderly end: a farewell to the peer, what it holds still to
  // be written. True when there is more to do than close: FinishClosing
  // then drives it on readiness until it returns true (or a deadline
  // passes). It tries to write at once, so a caller with no time to wait
  // may close right after it.
  virtual bool StartClosing(TCloseCause) { return false; }
  virtual bool FinishClosing() { return true; }

  // Ends the connection: what the peer sent and nobody read is drained
  // first, so that the close is orderly and what was written still arrives.
  virtual void Close() = 0;
};
