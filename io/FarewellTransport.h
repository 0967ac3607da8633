#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/PieceCursor.h"
#include "io/SendPiece.h"
#include "io/Transport.h"

// A closed connection's transport with the output the connection had not
// written yet: its closing writes that output first, in order, and only
// then starts the transport's own farewell (a WebSocket close frame, a TLS
// close_notify), so that what the server said last is still heard. The
// pieces keep their owners, so the views stay valid however long it takes;
// the handshakes' closing deadline bounds that.
class TFarewellTransport final : public TTransport {
 public:
  // output from head on is unsent, output[head] from frontSent; what it
  // writes is added to sentBytes, which must outlive it.
  TFarewellTransport(std::unique_ptr<TTransport> inner, std::vector<TSendPiece> output, std::size_t head,
                     std::size_t frontSent, std::uint64_t& sentBytes);
  TFarewellTransport(const TFarewellTransport&) = delete;
  TFarewellTransport& operator=(const TFarewellTransport&) = delete;

  int Handle() const override { return inner_->Handle(); }
  TIoResult Read(std::span<char> into) override { return inner_->Read(into); }
  TIoResult Write(std::span<const TSendPiece> pieces, std::size_t skip) override {
    return inner_->Write(pieces, skip);
  }
  bool HasBufferedInput() const override { return inner_->HasBufferedInput(); }
  std::uint32_t Interest(bool wantRead, bool wantWrite) const override {
    return inner_->Interest(wantRead, wantWrite);
  }
  bool HasPendingOutput() const override { return !unsent_.Done() || inner_->HasPendingOutput(); }
  bool WriteWaitsForRead() const override { return inner_->WriteWaitsForRead(); }
  bool StartClosing(TCloseCause cause) override;
  bool FinishClosing() override;
  void Close() override { inner_->Close(); }

 private:
  enum class Kept { Written, Waiting, Failed };

  // Writes the kept output as far as the transport takes it now.
  Kept WriteKept();
  // Goes on with the farewell; true once it is over.
  bool Advance();

  std::unique_ptr<TTransport> inner_;
  std::vector<TSendPiece> output_;
  // Where writing output_ stands.
  TPieceCursor unsent_;
  std::uint64_t& sentBytes_;
  TCloseCause cause_ = TCloseCause::Normal;
  // The inner transport's own farewell has begun.
  bool innerClosing_ = false;
};
