#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/SendPiece.h"

// The packets broadcast to the logged-in records, each kept once, with its
// 0x07, instead of once in every recipient's queue. A listening record's
// queue runs into the log from a position of its own.
//
// The bytes live in chunks of fixed capacity that never move once written,
// so a poll answer hands out views of them, and a connection whose socket
// cannot take its answer at once keeps the chunks it still needs alive
// instead of copying them.
//
// Each record anchors the log at the oldest position it still needs; a
// chunk that no anchor lies in or before is dropped at once. Nothing ever
// walks the listeners to find out what can go.
class TBroadcastLog {
 public:
  using Position = std::uint64_t;
  static constexpr std::size_t kChunkSize = 64 * 1024;

  TBroadcastLog() = default;
  TBroadcastLog(const TBroadcastLog&) = delete;
  TBroadcastLog& operator=(const TBroadcastLog&) = delete;

  Position End() const { return end_; }
  // Appends text and one 0x07; returns the position where they start.
  Position Append(std::string_view text);
  // The pieces of [from, to), each with the chunk that keeps it alive.
  void AppendPieces(Position from, Position to, std::vector<TSendPiece>& pieces) const;
  // A copy of [from, to).
  std::string Text(Position from, Position to) const;

  void Anchor(Position at);
  void Unanchor(Position at);
  void MoveAnchor(Position from, Position to);

  // Bytes the log holds in memory, its chunks' capacity.
  std::size_t MemoryHeld() const { return chunks_.size() * kChunkSize; }
  std::size_t Chunks() const { return chunks_.size(); }

 private:
  struct Chunk {
    Position start;
    std::string bytes;
    int anchors = 0;
  };

  // The index of the chunk that holds the byte at, which lies before the end.
  std::size_t ChunkAt(Position at) const;
  // An anchor counts in the chunk of its byte; one at the end needs no byte
  // yet and counts apart, until the next broadcast is written there.
  int& AnchorsAt(Position at);
  void DropUnanchored();
  Chunk& WritableChunk();

  std::deque<std::shared_ptr<Chunk>> chunks_;
  Position end_ = 0;
  int anchorsAhead_ = 0;
};
