#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "io/SendPiece.h"

// Where writing stands in a run of pieces: the first piece with bytes not
// yet written, and how many of its bytes are. Every writer walks its pieces
// with one, so that a write ending inside a piece, at its end or several
// pieces on is counted the same way everywhere. Empty pieces are passed
// over as written. Every write of every connection walks one, so it is
// defined here, where the compiler can fold it into the writer's loop.
class TPieceCursor {
 public:
  // skip bytes into pieces; they may span whole pieces.
  explicit TPieceCursor(std::span<const TSendPiece> pieces, std::size_t skip = 0) : pieces_(pieces) {
    Settle();
    Advance(skip);
  }
  // offset bytes into pieces[index].
  TPieceCursor(std::span<const TSendPiece> pieces, std::size_t index, std::size_t offset)
      : pieces_(pieces), index_(std::min(index, pieces.size())) {
    Settle();
    Advance(offset);
  }

  bool Done() const { return index_ == pieces_.size(); }
  // The current piece's place, and how much of it is written.
  std::size_t Index() const { return index_; }
  std::size_t Offset() const { return offset_; }
  // The current piece; only while not done.
  const TSendPiece& Piece() const { return pieces_[index_]; }
  // Its bytes not yet written: empty only once done.
  std::string_view Front() const { return Done() ? std::string_view() : pieces_[index_].bytes.substr(offset_); }
  // The pieces from the current one on, the first of them Offset() bytes in.
  std::span<const TSendPiece> Rest() const { return pieces_.subspan(index_); }
  // The bytes not yet written, in all.
  std::size_t Remaining() const {
    std::size_t total = 0;
    for (const TSendPiece& piece : Rest()) total += piece.bytes.size();
    return total - offset_;
  }

  // Moves past written bytes: through the pieces they finish and into the
  // next one with bytes left (at most to the end). Returns how many pieces
  // it finished, those from the former Index() on, whose owners may go.
  std::size_t Advance(std::size_t written) {
    const std::size_t from = index_;
    while (written > 0 && !Done()) {
      const std::size_t step = std::min(written, pieces_[index_].bytes.size() - offset_);
      offset_ += step;
      written -= step;
      Settle();
    }
    return index_ - from;
  }
  // Front(), moving past it.
  std::string_view TakeFront() {
    const std::string_view front = Front();
    if (!Done()) {
      ++index_;
      offset_ = 0;
      Settle();
    }
    return front;
  }

 private:
  // Passes over finished and empty pieces.
  void Settle() {
    while (!Done() && offset_ == pieces_[index_].bytes.size()) {
      ++index_;
      offset_ = 0;
    }
  }

  std::span<const TSendPiece> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};
