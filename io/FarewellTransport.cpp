/*
 * Ends a transport in two stages, kept output first, then the inner farewell. StartClosing and
 * each later FinishClosing run the same Advance, which resumes where the last call stopped. A
 * failed write ends it without the inner farewell.
 */
#include "io/FarewellTransport.h"

#include <utility>

// unsent_ is built over the member output_, which must therefore stay declared before it.
TFarewellTransport::TFarewellTransport(std::unique_ptr<TTransport> inner, std::vector<TSendPiece> output,
                                       std::size_t head, std::size_t frontSent, std::uint64_t& sentBytes)
    : inner_(std::move(inner)),
      output_(std::move(output)),
      unsent_(output_, head, frontSent),
      sentBytes_(sentBytes) {}

bool TFarewellTransport::StartClosing(TCloseCause cause) {
  cause_ = cause;
  // True here means the farewell still goes on, the opposite of what Advance returns.
  return !Advance();
}

bool TFarewellTransport::FinishClosing() { return Advance(); }

bool TFarewellTransport::Advance() {
  if (innerClosing_) return inner_->FinishClosing();
  switch (WriteKept()) {
    case Kept::Failed:
      return true;
    case Kept::Waiting:
      return false;
    case Kept::Written:
      break;
  }
  innerClosing_ = true;
  return !inner_->StartClosing(cause_);
}

TFarewellTransport::Kept TFarewellTransport::WriteKept() {
  if (inner_->HasPendingOutput()) {
    // What the transport holds of its own (the rest of a frame) goes first.
    if (inner_->Write({}, 0).status == TIoResult::Status::Failed) return Kept::Failed;
    if (inner_->HasPendingOutput()) return Kept::Waiting;
  }
  while (!unsent_.Done()) {
    const TIoResult result = inner_->Write(unsent_.Rest(), unsent_.Offset());
    if (result.status == TIoResult::Status::Failed) return Kept::Failed;
    if (result.status != TIoResult::Status::Done || result.bytes == 0) return Kept::Waiting;
    sentBytes_ += result.bytes;
    // If 2 pieces finish and the index is now 5, pieces 3 and 4 are cleared.
    const std::size_t finished = unsent_.Advance(result.bytes);
    // A piece written lets its owner go at once.
    for (std::size_t i = unsent_.Index() - finished; i < unsent_.Index(); ++i) output_[i] = {};
  }
  std::vector<TSendPiece>().swap(output_);
  // The old cursor walked the storage just released.
  unsent_ = TPieceCursor(output_);
  return Kept::Written;
}
