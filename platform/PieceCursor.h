#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/SendPiece.h"

// Where writing stands in a run of pieces: the first piece with bytes not
// yet written, and how many of its bytes are. Every writer walks its pieces
// with one, so that a write ending inside a piece, at its end or several
// pieces on is counted the same way everywhere. Empty pieces are passed
// over as written.
class TPieceCursor {
 public:
  // skip bytes into pieces; they may span whole pieces.
  explicit TPieceCursor(std::span<const TSendPiece> pieces, std::size_t skip = 0);
  // offset bytes into pieces[index].
  TPieceCursor(std::span<const TSendPiece> pieces, std::size_t index, std::size_t offset);

  bool Done() const { return index_ == pieces_.size(); }
  // The current piece's place, and how much of it is written.
  std::size_t Index() const { return index_; }
  std::size_t Offset() const { return offset_; }
  // The current piece; only while not done.
  const TSendPiece& Piece() const { return pieces_[index_]; }
  // Its bytes not yet written: empty only once done.
  std::string_view Front() const;
  // The pieces from the current one on, the first of them Offset() bytes in.
  std::span<const TSendPiece> Rest() const { return pieces_.subspan(index_); }
  // The bytes not yet written, in all.
  std::size_t Remaining() const;

  // Moves past written bytes: through the pieces they finish and into the
  // next one with bytes left (at most to the end). Returns how many pieces
  // it finished, those from the former Index() on, whose owners may go.
  std::size_t Advance(std::size_t written);
  // Front(), moving past it.
  std::string_view TakeFront();

 private:
  // Passes over finished and empty pieces.
  void Settle();

  std::span<const TSendPiece> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};
