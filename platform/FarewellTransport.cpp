/*
 * Writes out the pieces still queued when a connection closes, then lets the inner transport do
 * its own closing. StartClosing and FinishClosing both run Advance, which resumes where the last
 * call stopped: first the kept output, then the inner close. head_ and frontSent_ carry the
 * position from call to call.
 */
#include "platform/FarewellTransport.h"

#include <utility>

TFarewellTransport::TFarewellTransport(std::unique_ptr<TTransport> inner, std::vector<TSendPiece> output,
                                       std::size_t head, std::size_t frontSent, std::uint64_t& sentBytes)
    : inner_(std::move(inner)), output_(std::move(output)), head_(head), frontSent_(frontSent), sentBytes_(sentBytes) {}

// True while closing needs more calls; FinishClosing answers the other way round, true once it is
// over.
bool TFarewellTransport::StartClosing(TCloseCause cause) {
  cause_ = cause;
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
  // Set first, so that later calls go straight to the inner FinishClosing and its StartClosing
  // runs once.
  innerClosing_ = true;
  return !inner_->StartClosing(cause_);
}

TFarewellTransport::Kept TFarewellTransport::WriteKept() {
  if (inner_->HasPendingOutput()) {
    // What the transport holds of its own (the rest of a frame) goes first.
    if (inner_->Write({}, 0).status == TIoResult::Status::Failed) return Kept::Failed;
    if (inner_->HasPendingOutput()) return Kept::Waiting;
  }
  while (head_ < output_.size()) {
    const TIoResult result = inner_->Write(std::span<const TSendPiece>(output_).subspan(head_), frontSent_);
    if (result.status == TIoResult::Status::Failed) return Kept::Failed;
    if (result.status != TIoResult::Status::Done || result.bytes == 0) return Kept::Waiting;
    sentBytes_ += result.bytes;
    std::size_t written = result.bytes;
    // One write may finish several pieces: with 6 and 5 bytes left, 8 written drops the first and
    // leaves frontSent_ at 2.
    while (written > 0 && head_ < output_.size()) {
      const std::size_t left = output_[head_].bytes.size() - frontSent_;
      if (written < left) {
        frontSent_ += written;
        break;
      }
      written -= left;
      // A piece written lets its owner go at once.
      output_[head_++] = {};
      frontSent_ = 0;
    }
  }
  std::vector<TSendPiece>().swap(output_);
  head_ = 0;
  return Kept::Written;
}
