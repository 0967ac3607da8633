#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/Transport.h"
#include "web/WebAnswer.h"
#include "web/WebSite.h"
#include "web/WebSocketDecoder.h"

// The web listener's transport, over another (TCP or TLS). Its
// opening handshake reads one HTTP request head: a request for a file is
// answered and the transport ends, never becoming a connection; a request
// for the socket path upgrades to WebSocket. From then on it carries the
// packet stream of the connection above as messages: every message the
// peer sends reads as its payload and one 0x07, and every packet written
// (its bytes up to a 0x07) goes out as one message, a text frame when it is
// valid UTF-8 and a binary one otherwise (in fragments when it spans more
// pieces than one write gathers). Pings are answered here, and told
// of as input unseen above, so that they cost the peer as packets would; a
// close, either way, is a closing handshake with a close code.
class TWebSocketTransport final : public TTransport {
 public:
  TWebSocketTransport(std::unique_ptr<TTransport> inner, const TWebSite& site, std::size_t maxMessage);
  ~TWebSocketTransport() override;
  TWebSocketTransport(const TWebSocketTransport&) = delete;
  TWebSocketTransport& operator=(const TWebSocketTransport&) = delete;

  int Handle() const override { return inner_->Handle(); }
  TIoResult Read(std::span<char> into) override;
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override;
  bool HasBufferedInput() const override;
  TUnseenInput TakeUnseenInput() override { return decoder_.TakeUnseenInput(); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override;
  bool HasPendingOutput() const override;
  bool WriteWaitsForRead() const override;
  std::optional<TCloseCause> EndCause() const override;
  THandshake Handshake() override;
  bool StartClosing(TCloseCause cause) override;
  bool FinishClosing() override;
  void Close() override;

  // The close code a server-side close of this cause sends.
  static std::uint16_t CloseCodeFor(TCloseCause cause);

 private:
  enum class Stage : std::uint8_t {
    Request,   // reading the request head
    Answered,  // an HTTP answer is being written; then the end
    Open,      // WebSocket messages
    Closing,   // our close frame is out or going; waiting for the peer's
  };

  // Writes an HTTP answer, after which the transport ends.
  THandshake Answer(TWebAnswer answer);
  void QueueClose(std::uint16_t code);
  // Writes what the transport holds of its own, a pong included; false when
  // the connection failed.
  bool FlushPending();
  // The connection failed: what was to be written goes; false.
  bool DropOutput();
  // Bytes of ours, or of the transport beneath, wait to be written.
  bool OutputWaits() const;
  // Reads and decodes what the peer sent into out; the status of the read.
  TIoResult ReadFrames(std::span<char> out);

  std::unique_ptr<TTransport> inner_;
  const TWebSite& site_;
  // The request head as it arrives; after the upgrade, the bytes that came
  // with it, frames to decode before anything else is read.
  std::string buffer_;
  std::size_t searched_ = 0;
  // Output of the transport's own: an answer, control frames, the rest of
  // a frame the kernel took only part of.
  std::string pending_;
  std::size_t pendingSent_ = 0;
  TWebSocketDecoder decoder_;
  Stage stage_ = Stage::Request;
  bool closeQueued_ = false;
  // The last frame written left its message unfinished: the next one is
  // its continuation.
  bool messageOpen_ = false;
  // The peer's side of the connection ended without a close frame.
  bool inputEnded_ = false;
};
