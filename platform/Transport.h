#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct TSendPiece;

// The outcome of one read or write on a transport.
struct TIoResult {
  enum class Status {
    Done,        // bytes moved (a write may have taken only part)
    WouldBlock,  // nothing now; readiness will tell when
    Ended,       // the peer closed its side in order (reads only)
    Failed,      // the connection is broken; error says why
  };
  Status status = Status::Done;
  std::size_t bytes = 0;
  int error = 0;
};

// How the bytes of one connection travel: plain TCP now, TLS later. The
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
  // The epoll events to wait for, given what the connection wants: a TLS
  // transport may need to read in order to write, or the other way round.
  virtual std::uint32_t Interest(bool wantRead, bool wantWrite) const = 0;
  // Ends the connection: what the peer sent and nobody read is drained
  // first, so that the close is orderly and what was written still arrives.
  virtual void Close() = 0;
};
