/*
 * Keeps a write position in a run of pieces. Settle follows each move, so the position rests on a
 * piece with bytes left or at the end, where offset_ is 0.
 */
#include "platform/PieceCursor.h"

#include <algorithm>

TPieceCursor::TPieceCursor(std::span<const TSendPiece> pieces, std::size_t skip) : pieces_(pieces) {
  // Advance(0) does not settle, so leading empty pieces have to be passed over here.
  Settle();
  Advance(skip);
}

TPieceCursor::TPieceCursor(std::span<const TSendPiece> pieces, std::size_t index, std::size_t offset)
    : pieces_(pieces), index_(std::min(index, pieces.size())) {
  Settle();
  Advance(offset);
}

std::string_view TPieceCursor::Front() const {
  return Done() ? std::string_view() : pieces_[index_].bytes.substr(offset_);
}

std::size_t TPieceCursor::Remaining() const {
  std::size_t total = 0;
  for (const TSendPiece& piece : Rest()) total += piece.bytes.size();
  return total - offset_;
}

// With pieces of 3, 0 and 5 bytes, Advance(4) from the start stops 1 byte into the third and
// returns 2.
std::size_t TPieceCursor::Advance(std::size_t written) {
  const std::size_t from = index_;
  while (written > 0 && !Done()) {
    const std::size_t step = std::min(written, pieces_[index_].bytes.size() - offset_);
    offset_ += step;
    written -= step;
    Settle();
  }
  return index_ - from;
}

std::string_view TPieceCursor::TakeFront() {
  const std::string_view front = Front();
  Advance(front.size());
  return front;
}

void TPieceCursor::Settle() {
  while (!Done() && offset_ == pieces_[index_].bytes.size()) {
    ++index_;
    offset_ = 0;
  }
}
