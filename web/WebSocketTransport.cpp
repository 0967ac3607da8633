#include "web/WebSocketTransport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "io/PieceCursor.h"
#include "io/Scratch.h"
#include "relay/StreamFramer.h"
#include "web/HttpRequestHead.h"
#include "web/Utf8.h"
#include "web/WebAnswer.h"

using namespace WebSocketFrame;

namespace {

constexpr char kEnd = TStreamFramer::kTerminator;

// Whether the rest of the packet from rest on, up to its end byte or the
// end of what is written, keeps utf8 valid.
bool RestIsUtf8(TUtf8Validator& utf8, TPieceCursor rest) {
  while (!rest.Done()) {
    const std::string_view bytes = rest.TakeFront();
    const std::size_t end = bytes.find(kEnd);
    if (!utf8.Feed(bytes.substr(0, end))) return false;
    if (end != std::string_view::npos) break;
  }
  return utf8.Complete();
}

// The frames of one gathered write: for each of as many whole packets as it
// takes, a header of its own and then views of the caller's bytes. A
// packet of more pieces than one write gathers goes as a message in
// fragments, a write's worth each.
class OutgoingFrames {
 public:
  // continuing: an earlier write left a message unfinished, which the
  // first frame goes on with.
  explicit OutgoingFrames(bool continuing) : continuing_(continuing) {}

  // Frames the packet at the cursor, moving it past the packet and its end
  // byte (or past the fragment taken of it); false when there is none, or
  // no room for it.
  bool Add(TPieceCursor& cursor) {
    if (cursor.Done() || frameCount_ == kMaxFrames || outCount_ + 2 > kMaxOut) return false;
    const bool first = frameCount_ == 0;
    const std::size_t headerSlot = outCount_;
    std::size_t parts = outCount_ + 1;
    std::size_t payload = 0;
    bool ended = false;
    bool cut = false;
    TUtf8Validator utf8;
    TPieceCursor walk = cursor;
    while (!walk.Done() && !ended) {
      const std::string_view bytes = walk.Front();
      const std::size_t end = bytes.find(kEnd);
      const std::string_view part = bytes.substr(0, end);
      if (!part.empty()) {
        if (parts == kMaxOut) {
          if (!first) return false;  // the next write takes this packet
          // No write would take it whole: this one takes a fragment.
          cut = true;
          break;
        }
        out_[parts++] = {part, nullptr};
        payload += part.size();
        utf8.Feed(part);
      }
      ended = end != std::string_view::npos;
      walk.Advance(ended ? end + 1 : bytes.size());
    }
    // The end of what is written ends a packet too.
    if (!ended && !cut && parts == outCount_ + 1) return false;
    Opcode opcode = kContinuation;
    if (!(first && continuing_)) {
      // The first fragment says what the whole message is.
      const bool text = cut ? RestIsUtf8(utf8, walk) : utf8.Complete();
      opcode = text ? kText : kBinary;
    }
    char* header = headers_[frameCount_].data();
    const std::size_t headerSize = WriteHeader(header, opcode, payload, !cut);
    out_[headerSlot] = {std::string_view(header, headerSize), nullptr};
    frames_[frameCount_++] = {headerSlot, parts - headerSlot, headerSize + payload, payload + (ended ? 1 : 0), !cut};
    outCount_ = parts;
    cursor = walk;
    return true;
  }

  bool Empty() const { return frameCount_ == 0; }
  std::span<const TSendPiece> Pieces() const { return {out_.data(), outCount_}; }

  // How many of the caller's bytes the frames the transport took, written
  // bytes of them, stand for. The kernel may have taken part of a frame:
  // its rest goes to keep, so that the caller is told only of whole frames
  // and a control frame can follow. messageOpen tells whether the last
  // frame taken left its message unfinished.
  std::size_t Written(std::size_t written, std::string& keep, bool& messageOpen) const {
    std::size_t consumed = 0;
    for (std::size_t f = 0; f < frameCount_ && written > 0; ++f) {
      const Frame& frame = frames_[f];
      consumed += frame.input;
      messageOpen = !frame.final;
      if (written >= frame.wireSize) {
        written -= frame.wireSize;
        continue;
      }
      const std::span<const TSendPiece> parts(out_.data() + frame.firstOut, frame.outCount);
      for (TPieceCursor rest(parts, written); !rest.Done();) keep.append(rest.TakeFront());
      break;
    }
    return consumed;
  }

 private:
  static constexpr std::size_t kMaxOut = 64;
  static constexpr std::size_t kMaxFrames = 32;
  struct Frame {
    std::size_t firstOut;  // its header's place in out_
    std::size_t outCount;
    std::size_t wireSize;
    std::size_t input;  // the caller's bytes it stands for, end byte included
    bool final;
  };

  const bool continuing_;
  std::array<TSendPiece, kMaxOut> out_;
  std::array<std::array<char, kMaxHeader>, kMaxFrames> headers_;
  std::array<Frame, kMaxFrames> frames_;
  std::size_t outCount_ = 0;
  std::size_t frameCount_ = 0;
};

}  // namespace

TWebSocketTransport::TWebSocketTransport(std::unique_ptr<TTransport> inner, const TWebSite& site,
                                         std::size_t maxMessage)
    : inner_(std::move(inner)), site_(site), decoder_(maxMessage, kEnd) {}

TWebSocketTransport::~TWebSocketTransport() = default;

std::uint16_t TWebSocketTransport::CloseCodeFor(TCloseCause cause) {
  switch (cause) {
    case TCloseCause::ReceiveCap:
      return kTooBig;
    case TCloseCause::QueueCap:
    case TCloseCause::OutputCap:
    case TCloseCause::Flooding:
      return kPolicy;
    case TCloseCause::ProtocolError:
      return kProtocolError;
    case TCloseCause::ServerError:
      return kInternalError;
    case TCloseCause::ClusterLost:
      return kServiceRestart;
    case TCloseCause::Shutdown:
      return kGoingAway;
    default:
      return kNormal;
  }
}

THandshake TWebSocketTransport::Handshake() {
  if (stage_ == Stage::Open) return THandshake::Ready;
  if (stage_ != Stage::Request) return THandshake::Finished;
  // The transport beneath (TLS) has an opening of its own, first.
  if (const THandshake inner = inner_->Handshake(); inner != THandshake::Ready) return inner;
  // One byte past the largest head tells a head that is too large.
  const std::size_t room = THttpRequestHead::kMaxHeadBytes + 1 - buffer_.size();
  const std::span<char> scratch = Scratch::Raw().first(room);
  const TIoResult result = inner_->Read(scratch);
  if (result.status == TIoResult::Status::WouldBlock) return THandshake::Waiting;
  if (result.status != TIoResult::Status::Done) {
    inputEnded_ = true;
    return THandshake::Finished;
  }
  buffer_.append(scratch.data(), result.bytes);
  const std::size_t headSize = THttpRequestHead::FindEnd(buffer_, searched_);
  searched_ = buffer_.size();
  if (headSize == std::string_view::npos) {
    if (buffer_.size() <= THttpRequestHead::kMaxHeadBytes) return THandshake::Waiting;
    return Answer(AnswerError(431, buffer_));
  }
  THttpRequestHead request;
  if (!request.Parse(std::string_view(buffer_).substr(0, headSize))) return Answer(AnswerError(400, buffer_));
  TWebAnswer answer = AnswerRequest(request, site_);
  if (answer.kind != TWebAnswer::TKind::Upgrade) return Answer(std::move(answer));
  pending_ = std::move(answer.head);
  // Frames the client sent right behind its request are read first.
  buffer_.erase(0, headSize);
  buffer_.shrink_to_fit();
  stage_ = Stage::Open;
  FlushPending();
  return THandshake::Ready;
}

THandshake TWebSocketTransport::Answer(TWebAnswer answer) {
  pending_ = std::move(answer.head);
  pending_ += answer.body;
  std::string().swap(buffer_);
  stage_ = Stage::Answered;
  FlushPending();
  return THandshake::Finished;
}

bool TWebSocketTransport::DropOutput() {
  inputEnded_ = true;
  std::string().swap(pending_);
  pendingSent_ = 0;
  return false;
}

bool TWebSocketTransport::FlushPending() {
  // What the transport beneath holds goes before anything of ours.
  if (inner_->HasPendingOutput()) {
    if (inner_->Write({}, 0).status == TIoResult::Status::Failed) return DropOutput();
    if (inner_->HasPendingOutput()) return true;
  }
  for (;;) {
    if (pendingSent_ == pending_.size()) {
      // An idle connection keeps no output memory.
      std::string().swap(pending_);
      pendingSent_ = 0;
      if (stage_ != Stage::Open || !decoder_.PingDue() || closeQueued_) return true;
      // Between frames, so the pong cannot cut into one.
      pending_ = Control(kPong, decoder_.PingPayload());
      decoder_.PingAnswered();
    }
    const TSendPiece piece{std::string_view(pending_).substr(pendingSent_), nullptr};
    const TIoResult result = inner_->Write({&piece, 1}, 0);
    if (result.status == TIoResult::Status::Failed) return DropOutput();
    if (result.status != TIoResult::Status::Done || result.bytes == 0) return true;
    pendingSent_ += result.bytes;
  }
}

bool TWebSocketTransport::OutputWaits() const { return !pending_.empty() || inner_->HasPendingOutput(); }

bool TWebSocketTransport::HasPendingOutput() const {
  return OutputWaits() || (stage_ == Stage::Open && decoder_.PingDue() && !closeQueued_);
}

bool TWebSocketTransport::WriteWaitsForRead() const { return inner_->WriteWaitsForRead(); }

std::optional<TCloseCause> TWebSocketTransport::EndCause() const {
  // A frame refused here ended the input, whatever the transport beneath says.
  switch (decoder_.Failure()) {
    case 0:
      return inner_->EndCause();
    case kTooBig:
      return TCloseCause::ReceiveCap;
    default:
      return TCloseCause::ProtocolError;
  }
}

std::uint32_t TWebSocketTransport::Interest(bool wantRead, bool wantWrite) const {
  return inner_->Interest(wantRead, wantWrite || HasPendingOutput());
}

bool TWebSocketTransport::HasBufferedInput() const {
  switch (stage_) {
    case Stage::Request:
      return inner_->HasBufferedInput();
    case Stage::Answered:
      return false;
    case Stage::Open:
    case Stage::Closing:
      break;
  }
  // A close or a violation read with the last bytes is reported by the
  // next read, which no readiness may bring.
  return !buffer_.empty() || decoder_.Stopped() || inner_->HasBufferedInput();
}

TIoResult TWebSocketTransport::ReadFrames(std::span<char> out) {
  const std::span<char> scratch = Scratch::Raw();
  // Decoding writes at most one byte more than it reads.
  const std::size_t limit = std::min(out.size() - 1, scratch.size());
  std::string_view raw;
  if (!buffer_.empty()) {
    const std::size_t count = std::min(limit, buffer_.size());
    std::memcpy(scratch.data(), buffer_.data(), count);
    buffer_.erase(0, count);
    if (buffer_.empty()) std::string().swap(buffer_);
    raw = std::string_view(scratch.data(), count);
  } else {
    const TIoResult result = inner_->Read(scratch.first(limit));
    if (result.status != TIoResult::Status::Done) {
      if (result.status == TIoResult::Status::Ended || result.status == TIoResult::Status::Failed) inputEnded_ = true;
      return result;
    }
    raw = std::string_view(scratch.data(), result.bytes);
  }
  const std::size_t decoded = decoder_.Decode(raw, out.data());
  if (decoder_.Stopped() && !closeQueued_) {
    // A violation is answered with its code; the peer's close with its own.
    QueueClose(decoder_.Failure() != 0 ? decoder_.Failure() : decoder_.PeerCloseCode());
  }
  FlushPending();
  return {TIoResult::Status::Done, decoded, 0};
}

TIoResult TWebSocketTransport::Read(std::span<char> into) {
  if (stage_ != Stage::Open || inputEnded_) return {TIoResult::Status::Ended, 0, 0};
  // What came before the close was handed out with it; now the end.
  if (decoder_.Stopped()) return {TIoResult::Status::Ended, 0, 0};
  return ReadFrames(into);
}

void TWebSocketTransport::QueueClose(std::uint16_t code) {
  closeQueued_ = true;
  decoder_.PingAnswered();
  pending_ += CloseFrame(code);
}

TIoResult TWebSocketTransport::Write(std::span<const TSendPiece> pieces, std::size_t skip) {
  if (stage_ != Stage::Open || closeQueued_) {
    // Nothing follows a close frame, which is still written out; what the
    // caller writes now is dropped.
    if (!FlushPending()) return {TIoResult::Status::Failed, 0, EPIPE};
    return {TIoResult::Status::Done, TPieceCursor(pieces, skip).Remaining(), 0};
  }
  if (!FlushPending()) return {TIoResult::Status::Failed, 0, EPIPE};
  if (OutputWaits()) return {TIoResult::Status::WouldBlock, 0, 0};

  OutgoingFrames frames(messageOpen_);
  TPieceCursor cursor(pieces, skip);
  while (frames.Add(cursor)) {
  }
  if (frames.Empty()) return {TIoResult::Status::Done, 0, 0};
  const TIoResult result = inner_->Write(frames.Pieces(), 0);
  if (result.status != TIoResult::Status::Done) return result;
  return {TIoResult::Status::Done, frames.Written(result.bytes, pending_, messageOpen_), 0};
}

bool TWebSocketTransport::StartClosing(TCloseCause cause) {
  switch (stage_) {
    case Stage::Request:
      return false;
    case Stage::Answered:
      return FlushPending() && HasPendingOutput();
    case Stage::Open:
    case Stage::Closing:
      break;
  }
  if (inputEnded_ || cause == TCloseCause::Failed) return false;
  if (!closeQueued_) QueueClose(CloseCodeFor(cause));
  stage_ = Stage::Closing;
  if (!FlushPending()) return false;
  // Once both close frames have crossed, only our writing is left.
  return HasPendingOutput() || !decoder_.PeerClosed();
}

bool TWebSocketTransport::FinishClosing() {
  if (!FlushPending()) return true;
  if (OutputWaits()) return false;
  if (stage_ != Stage::Closing || decoder_.Stopped() || inputEnded_) return true;
  // Waiting for the peer's close frame: what comes before it is dropped.
  const TIoResult result = ReadFrames(Scratch::Discard());
  if (result.status == TIoResult::Status::WouldBlock) return false;
  return result.status != TIoResult::Status::Done || decoder_.Stopped();
}

void TWebSocketTransport::Close() { inner_->Close(); }
