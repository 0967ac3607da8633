#include "io/CustomWinSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/FarewellTransport.h"
#include "io/PieceCursor.h"
#include "io/Scratch.h"
#include "io/ServerSocket.h"
#include "io/SocketError.h"

TCustomWinSocket::TCustomWinSocket(TServerSocket& server, std::unique_ptr<TTransport> transport,
                                   const TArrival& arrival)
    : server_(server), transport_(std::move(transport)), arrival_(arrival) {
  watch_ = server.Loop().Watch(transport_->Handle(), transport_->Interest(true, false),
                               [this](std::uint32_t events) { Ready(events); });
}

TCustomWinSocket::~TCustomWinSocket() { Release(); }

void TCustomWinSocket::Ready(std::uint32_t events) {
  if (!transport_) return;
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(transport_->Handle(), SOL_SOCKET, SO_ERROR, &error, &length);
    Fail((events & EPOLLHUP) ? TErrorEvent::eeDisconnect : TErrorEvent::eeGeneral, error ? error : ECONNRESET);
    return;
  }
  // A write that waits for the peer's bytes is retried on read readiness.
  if ((events & EPOLLOUT) || ((events & EPOLLIN) && transport_->WriteWaitsForRead())) {
    WriteOutput();
    if (!transport_ || Closing()) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) return;
  if (!reading_ || !readArmed_) {
    // A hang-up is reported whatever the watch asks for; while nothing is
    // read it can only mean the peer is gone.
    if (events & EPOLLHUP)
      Fail(TErrorEvent::eeDisconnect, ECONNRESET);
    else if (watchingHangUp_ && (events & EPOLLRDHUP))
      Close(TCloseCause::PeerClosed);
    return;
  }
  ReadOnce();
}

void TCustomWinSocket::ReadOnce() {
  // The receive both tells whether bytes wait and takes them: the read event
  // is raised only for bytes, and a receive of nothing is the peer's close.
  const TIoResult result = transport_->Read(Scratch::Received());
  // Reading may have left the transport output of its own to write (a
  // pong, a TLS key update's answer), whatever it returned.
  if (transport_->HasPendingOutput()) UpdateWatch();
  switch (result.status) {
    case TIoResult::Status::Done:
      server_.counters_.receivedBytes += result.bytes;
      received_ = std::string_view(Scratch::Received().data(), result.bytes);
      receivedDue_ = true;
      if (server_.OnClientRead) server_.OnClientRead(server_, *this);
      // Like a message-based socket, a connection that was not read from is
      // not reported readable again until it is; the bytes wait here.
      if (!received_.empty() && Connected() && transport_) {
        Backlogged().unread.assign(received_);
        readArmed_ = false;
        UpdateWatch();
      }
      received_ = {};
      receivedDue_ = false;
      if (!Connected() || !transport_) break;
      ReadBufferedLater();
      break;
    case TIoResult::Status::Ended:
      Close(EndCause(result));
      break;
    case TIoResult::Status::WouldBlock:
      break;
    case TIoResult::Status::Failed:
      Fail(TErrorEvent::eeReceive, result.error, EndCause(result));
      break;
  }
}

std::string_view TCustomWinSocket::ReceiveText() {
  if (!Connected() || !transport_) return {};
  if (!readArmed_) {
    readArmed_ = true;
    UpdateWatch();
  }
  if (backlog_ && !backlog_->unread.empty()) {
    std::string& unread = backlog_->unread;
    const std::span<char> scratch = Scratch::Received();
    const std::size_t count = std::min(unread.size(), scratch.size());
    unread.copy(scratch.data(), count);
    unread.erase(0, count);
    if (unread.empty()) std::string().swap(unread);
    DropBacklogIfEmpty();
    return std::string_view(scratch.data(), count);
  }
  if (receivedDue_) {
    receivedDue_ = false;
    return std::exchange(received_, std::string_view());
  }

  const TIoResult result = transport_->Read(Scratch::Received());
  if (transport_->HasPendingOutput()) UpdateWatch();
  if (result.status == TIoResult::Status::Done) {
    server_.counters_.receivedBytes += result.bytes;
    return std::string_view(Scratch::Received().data(), result.bytes);
  }
  // A receive of nothing is the peer's close, which comes as an event of its own.
  if (result.status == TIoResult::Status::Failed) Fail(TErrorEvent::eeReceive, result.error, EndCause(result));
  return {};
}

TCloseCause TCustomWinSocket::EndCause(const TIoResult& result) const {
  const TCloseCause plain = result.status == TIoResult::Status::Ended ? TCloseCause::PeerClosed : TCloseCause::Failed;
  return transport_->EndCause().value_or(plain);
}

void TCustomWinSocket::ReadBufferedLater() {
  if (ReadsNow() && transport_->HasBufferedInput()) server_.ReadAgain(*this);
}

void TCustomWinSocket::SetReading(bool reading) {
  if (reading_ == reading) return;
  reading_ = reading;
  UpdateWatch();
  // Bytes the transport decoded while nothing was read wait for no readiness.
  ReadBufferedLater();
}

void TCustomWinSocket::SetWatchingHangUp(bool watching) {
  if (watchingHangUp_ == watching) return;
  watchingHangUp_ = watching;
  UpdateWatch();
}

void TCustomWinSocket::SendText(std::string_view text) {
  const TSendPiece piece{text, nullptr};
  SendPieces({&piece, 1});
}

std::optional<std::size_t> TCustomWinSocket::WritePieces(TPieceCursor& cursor) {
  std::size_t written = 0;
  // Each write takes a bounded number of pieces; go on while it takes them
  // whole.
  while (!cursor.Done()) {
    const TIoResult result = transport_->Write(cursor.Rest(), cursor.Offset());
    if (result.status == TIoResult::Status::Failed) {
      Fail(TErrorEvent::eeSend, result.error);
      return std::nullopt;
    }
    if (result.status != TIoResult::Status::Done || result.bytes == 0) break;
    written += result.bytes;
    server_.counters_.sentBytes += result.bytes;
    cursor.Advance(result.bytes);
    if (cursor.Offset() > 0) break;  // cut inside a piece: the transport is full
  }
  return written;
}

void TCustomWinSocket::SendPieces(std::span<const TSendPiece> pieces) {
  if (!Connected() || !transport_) return;
  TPieceCursor cursor(pieces);
  if (cursor.Done()) return;
  if (PendingOutput() == 0) {
    if (!WritePieces(cursor)) return;
    if (cursor.Done()) {
      // The transport took it all but may hold some of it yet (a TLS
      // record, the rest of a frame), to be written on write readiness.
      if (transport_->HasPendingOutput()) UpdateWatch();
      return;
    }
  }
  // Kept first and counted as kept: the close for the cap drops it.
  KeepUnsent(cursor);
  if (OutputCost() > server_.MaxUnsentOutput()) {
    Close(TCloseCause::OutputCap);
    return;
  }
  UpdateWatch();
}

TCustomWinSocket::Backlog& TCustomWinSocket::Backlogged() {
  if (!backlog_) backlog_ = std::make_unique<Backlog>();
  return *backlog_;
}

void TCustomWinSocket::DropBacklogIfEmpty() {
  if (backlog_ && backlog_->bytes == 0 && backlog_->unread.empty()) backlog_.reset();
}

namespace {

// Whether the rest of a piece is kept as a view of its owner's bytes; a
// few bytes of a large buffer are copied instead, so that unsent output
// never holds much more memory than it counts.
bool KeptAsView(const TSendPiece& piece, std::size_t rest) { return piece.owner && 4 * rest >= piece.ownerSize; }

}  // namespace

void TCustomWinSocket::KeepUnsent(TPieceCursor cursor) {
  Backlog& backlog = Backlogged();
  if (backlog.head > 0 && backlog.head >= backlog.output.size() / 2) {
    backlog.output.erase(backlog.output.begin(), backlog.output.begin() + static_cast<std::ptrdiff_t>(backlog.head));
    backlog.head = 0;
  }
  while (!cursor.Done()) {
    const TSendPiece& piece = cursor.Piece();
    const std::string_view rest = cursor.TakeFront();
    backlog.bytes += rest.size();
    if (KeptAsView(piece, rest.size())) {
      backlog.output.push_back({rest, piece.owner, piece.ownerSize});
      backlog.pieceCost += kPieceCost;
      backlog.tail.reset();
      continue;
    }
    // Copies in a row share one: a client that polls and never reads
    // leaves a byte an answer, not a piece.
    if (backlog.tail && backlog.output.size() > backlog.head) {
      std::string& tail = *backlog.tail;
      tail.append(rest);
      backlog.output.back().bytes = tail;
      backlog.output.back().ownerSize = tail.size();
      continue;
    }
    backlog.tail = std::make_shared<std::string>(rest);
    backlog.output.push_back({*backlog.tail, backlog.tail, rest.size()});
    backlog.pieceCost += kPieceCost;
  }
}

void TCustomWinSocket::WriteOutput() {
  if (transport_->HasPendingOutput()) {
    // What the transport holds of its own goes before anything queued here.
    const TIoResult result = transport_->Write({}, 0);
    if (result.status == TIoResult::Status::Failed) {
      Fail(TErrorEvent::eeSend, result.error);
      return;
    }
    if (transport_->HasPendingOutput()) {
      UpdateWatch();
      return;
    }
  }
  if (PendingOutput() > 0) {
    Backlog& backlog = *backlog_;
    TPieceCursor cursor(backlog.output, backlog.head, backlog.frontSent);
    const std::optional<std::size_t> written = WritePieces(cursor);
    if (!written) return;
    backlog.bytes -= *written;
    // A piece written lets its owner go at once. Once the last is written
    // all of it goes below, its tail, which no later copy may join, too.
    for (; backlog.head < cursor.Index(); ++backlog.head) {
      backlog.output[backlog.head] = {};
      backlog.pieceCost -= kPieceCost;
    }
    backlog.frontSent = cursor.Offset();
    if (backlog.bytes > 0) return;  // the transport is full; wait for the next readiness
  }
  // An idle connection keeps no output capacity.
  const bool drained = backlog_ && !backlog_->output.empty();
  if (backlog_) {
    std::vector<TSendPiece>().swap(backlog_->output);
    backlog_->head = backlog_->frontSent = backlog_->pieceCost = 0;
    backlog_->tail.reset();
    DropBacklogIfEmpty();
  }
  UpdateWatch();
  if (drained && server_.OnClientDrained) server_.OnClientDrained(server_, *this);
}

void TCustomWinSocket::UpdateWatch() {
  if (!Connected() || !transport_) return;
  const bool reading = reading_ && readArmed_;
  const std::uint32_t hangUp = watchingHangUp_ && !reading ? EPOLLRDHUP : 0u;
  watch_.SetEvents(transport_->Interest(reading, PendingOutput() > 0 || transport_->HasPendingOutput()) | hangUp);
}

void TCustomWinSocket::Fail(TErrorEvent event, int code, TCloseCause cause) {
  brokenCause_ = cause;
  const std::exception_ptr failure = DropTransport(TCloseCause::Failed);
  int errorCode = code;
  keepOpen_ = false;
  if (server_.OnClientError) server_.OnClientError(server_, *this, event, errorCode);
  if (errorCode != 0 || !keepOpen_) Close();
  if (failure) server_.Loop().Report(failure);
  if (errorCode == 0) return;
  if (event == TErrorEvent::eeSend) throw ESocketError::FromErrno(errorCode, "send");
  if (event == TErrorEvent::eeReceive) throw ESocketError::FromErrno(errorCode, "recv");
  throw ESocketError::Asynchronous(errorCode);
}

void TCustomWinSocket::Close(TCloseCause cause) {
  if (state_ != State::Open) return;
  state_ = State::Closed;
  // A connection whose transport failed was broken before anyone closed it.
  closeCause_ = transport_ ? cause : brokenCause_;
  // A farewell that throws does not stop the close: the connection leaves
  // routing and departs all the same, and only then is the failure told.
  const std::exception_ptr failure = DropTransport(cause);
  server_.ConnectionClosed(*this);
  if (failure) server_.Loop().Report(failure);
}

namespace {

// The closes that are the server's own decision, after which the peer
// still reads: what it was sent goes before the farewell. One closed for
// what it cost (a cap, a flood, room for a newcomer) keeps nothing.
bool KeepsOutput(TCloseCause cause) {
  return cause == TCloseCause::Normal || cause == TCloseCause::Displaced || cause == TCloseCause::Idle;
}

}  // namespace

std::exception_ptr TCustomWinSocket::DropTransport(TCloseCause cause) {
  watch_.Reset();
  const std::unique_ptr<Backlog> backlog = std::move(backlog_);
  received_ = {};
  receivedDue_ = false;
  if (!transport_) return nullptr;
  std::unique_ptr<TTransport> transport = std::move(transport_);
  try {
    if (backlog && backlog->bytes > 0 && KeepsOutput(cause))
      transport = std::make_unique<TFarewellTransport>(std::move(transport), std::move(backlog->output), backlog->head,
                                                       backlog->frontSent, server_.counters_.sentBytes);
    const bool farewell = cause != TCloseCause::Failed && transport->StartClosing(cause);
    if (farewell && cause != TCloseCause::Shutdown)
      server_.FinishClosing(std::move(transport));
    else
      transport->Close();
  } catch (...) {
    // The transport goes as it is: its destructor frees the descriptor.
    return std::current_exception();
  }
  return nullptr;
}

void TCustomWinSocket::Release() {
  state_ = State::Closed;
  // Nobody is left to hear of a farewell that throws; the descriptor goes
  // with the transport all the same.
  static_cast<void>(DropTransport(TCloseCause::Shutdown));
}
