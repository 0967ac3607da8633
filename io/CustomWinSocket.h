#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/Arrival.h"
#include "io/SendPiece.h"
#include "io/Transport.h"
#include "loop/EventLoop.h"

class TPieceCursor;
class TServerSocket;

// What a connection failure came with.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// One accepted connection. Created and owned by its TServerSocket, which
// keeps it in its connection list until the end of the turn that closed it.
// Its bytes go through a transport; it frames nothing.
class TCustomWinSocket {
 public:
  TCustomWinSocket(TServerSocket& server, std::unique_ptr<TTransport> transport, const TArrival& arrival);
  ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // The record slot: written only by the component that owns the records;
  // the server socket never changes it.
  void* Data() const { return data_; }
  void SetData(void* data) { data_ = data; }

  // Closing is a request that takes effect at once and finishes later: the
  // transport is closed now and the connection raises no more reads, but
  // its disconnect event comes at the end of the turn, from the server
  // socket's one list of departures, and the object lives until then. Does
  // nothing when the connection is closed already. The cause is the
  // transport's to tell the peer (a WebSocket close code); a transport
  // that ends in order (a close frame to write, the peer's to wait for)
  // goes on doing so apart from the connection, for a bounded time. A
  // close of the server's own (a logout, a displacement, the idle rule)
  // first writes, in that time, what the transport had not taken yet; the
  // others drop it. Whatever throws while the transport ends, the close
  // completes (the disconnect event comes) before the failure is reported.
  void Close(TCloseCause cause = TCloseCause::Normal);
  // Writes what the transport takes now and keeps the rest, in order, until
  // it can take more. Sends nothing once the connection is closed or its
  // transport has failed.
  void SendText(std::string_view text);
  // SendText for the pieces one after another, handed to one write. Every
  // piece is read before any event is raised (the error event of a failed
  // write, the close at the unsent-output cap), so views into buffers that
  // an event handler may change are safe here; keep it so.
  void SendPieces(std::span<const TSendPiece> pieces);
  // The bytes waiting on the connection, received in one call; empty when
  // none wait, when the connection is closed, or when the receive failed.
  // The view stays valid until the next receive on any connection.
  std::string_view ReceiveText();
  // What the transport read since the last call that no receive hands out
  // (WebSocket control frames); nothing once the transport is gone.
  TUnseenInput TakeUnseenInput() { return transport_ ? transport_->TakeUnseenInput() : TUnseenInput{}; }
  // Whether the connection asks its transport for more bytes. One that does
  // not leaves them to the kernel, whose buffers fill and push the peer
  // back: nothing is lost, it only waits.
  void SetReading(bool reading);
  bool Reading() const { return reading_; }
  // While it is not read, whether the peer's end of its side (a FIN) still
  // closes it at once, as a read would have found it.
  void SetWatchingHangUp(bool watching);

  bool Connected() const { return state_ == State::Open; }
  // Why the connection was closed, once it is.
  TCloseCause CloseCause() const { return closeCause_; }
  // Closed, whether or not its disconnect event has been raised yet. The
  // one question a caller asks after anything that may have closed it.
  bool Closing() const { return state_ != State::Open; }
  // The transport failed (the peer reset the connection); nothing more is
  // read or written, and the owner closes the connection when it has
  // handled what it had received.
  bool Broken() const { return state_ == State::Open && !transport_; }
  // Called by a handler of the error event that has cleared the error code:
  // the connection stays open, broken, until the handler closes it, so that
  // what it received before the failure can still be handled in order.
  void KeepOpen() { keepOpen_ = true; }
  int SocketHandle() const { return transport_ ? transport_->Handle() : -1; }
  // The peer's address as text ("192.0.2.7", "2001:db8::1"; an IPv4 client
  // of a dual-stack listener reads as IPv4).
  std::string RemoteAddress() const { return arrival_.peer.Host(); }
  const TPeerAddress& Peer() const { return arrival_.peer; }
  // Which of the server socket's listeners accepted it.
  int Listener() const { return arrival_.listener; }
  // Its place in the order of accepts: a smaller one came earlier.
  std::uint64_t AcceptOrder() const { return arrival_.order; }
  // Bytes handed to SendText that the transport has not taken yet.
  std::size_t PendingOutput() const { return backlog_ ? backlog_->bytes : 0; }
  // What keeping them costs, as the unsent-output cap counts it: the bytes
  // and the bookkeeping of each piece kept apart. Small sends in a row
  // (poll answers) are copied into one piece.
  std::size_t OutputCost() const { return backlog_ ? backlog_->bytes + backlog_->pieceCost : 0; }
  static constexpr std::size_t kPieceCost = 64;

 private:
  friend class TServerSocket;
  enum class State { Open, Closed };

  void Ready(std::uint32_t events);
  // Open, with a working transport, and asking for bytes that nothing left
  // untaken.
  bool ReadsNow() const { return Connected() && transport_ && reading_ && readArmed_; }
  void ReadOnce();
  // Bytes the transport decoded, which no readiness will report, are read
  // in a task of the next turn.
  void ReadBufferedLater();
  // Writes the pieces from the cursor on as far as the transport takes
  // them, moving the cursor past them; the bytes written, or nothing after
  // a failure (which has been handled, and the pieces may be gone).
  std::optional<std::size_t> WritePieces(TPieceCursor& cursor);
  // What waits on a connection beyond the moment: output the transport has
  // not taken, and received bytes a read event left. Most connections have
  // neither most of the time, so it lives apart and only while it is used.
  struct Backlog {
    // Unsent output, in order; output[head] is partly written by frontSent.
    std::vector<TSendPiece> output;
    std::size_t head = 0;
    std::size_t frontSent = 0;
    std::size_t bytes = 0;
    // kPieceCost for each piece in output from head on.
    std::size_t pieceCost = 0;
    // The copy the last piece of output views, which later small sends
    // join while it is last.
    std::shared_ptr<std::string> tail;
    // Handed out by the next receive, before anything newer.
    std::string unread;
  };

  Backlog& Backlogged();
  void DropBacklogIfEmpty();
  // Keeps the pieces from the cursor on.
  void KeepUnsent(TPieceCursor cursor);
  void WriteOutput();
  // The transport failed: it goes at once, the error event is raised, and
  // the connection closes unless the handler took that over; its cause is
  // the failure's, whoever closes it.
  void Fail(TErrorEvent event, int code, TCloseCause cause = TCloseCause::Failed);
  // Why a read that Ended or Failed ends the connection.
  TCloseCause EndCause(const TIoResult& result) const;
  void UpdateWatch();
  // Takes the transport away and ends it; a failure on the way is handed
  // back, the transport gone all the same.
  std::exception_ptr DropTransport(TCloseCause cause);
  // Closed without events (deactivation): says farewell to the peer as far
  // as the transport can at once, drains and closes it, dropping unsent
  // output.
  void Release();

  TServerSocket& server_;
  std::unique_ptr<TTransport> transport_;
  const TArrival arrival_;
  State state_ = State::Open;
  void* data_ = nullptr;
  std::unique_ptr<Backlog> backlog_;
  // Received when the read event was raised, not yet handed out; a
  // transport's read may bring no bytes (a control frame) and still count.
  std::string_view received_;
  bool receivedDue_ = false;
  bool reading_ = true;
  bool readArmed_ = true;
  bool keepOpen_ = false;
  bool watchingHangUp_ = false;
  TCloseCause closeCause_ = TCloseCause::Normal;
  // What broke the transport, once it has failed.
  TCloseCause brokenCause_ = TCloseCause::Failed;
  WatchHandle watch_;
};
