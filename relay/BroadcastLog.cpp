#include "relay/BroadcastLog.h"

#include <algorithm>
#include <utility>

#include "relay/StreamFramer.h"

TBroadcastLog::Chunk& TBroadcastLog::WritableChunk() {
  if (chunks_.empty() || chunks_.back()->bytes.size() == kChunkSize) {
    auto chunk = std::make_shared<Chunk>();
    chunk->start = end_;
    // Reserved once: a chunk never reallocates, so views of it stay valid.
    chunk->bytes.reserve(kChunkSize);
    chunks_.push_back(std::move(chunk));
  }
  return *chunks_.back();
}

TBroadcastLog::Position TBroadcastLog::Append(std::string_view text) {
  const Position start = end_;
  // The anchors at the end now lie where the new bytes start.
  WritableChunk().anchors += std::exchange(anchorsAhead_, 0);
  auto write = [this](std::string_view bytes) {
    while (!bytes.empty()) {
      Chunk& chunk = WritableChunk();
      const std::size_t room = kChunkSize - chunk.bytes.size();
      const std::size_t count = std::min(room, bytes.size());
      chunk.bytes.append(bytes.substr(0, count));
      bytes.remove_prefix(count);
      end_ += count;
    }
  };
  write(text);
  write(std::string_view(&TStreamFramer::kTerminator, 1));
  return start;
}

std::size_t TBroadcastLog::ChunkAt(Position at) const {
  // Most lookups are near the end.
  if (at >= chunks_.back()->start) return chunks_.size() - 1;
  const auto found = std::upper_bound(chunks_.begin(), chunks_.end(), at,
                                      [](Position position, const auto& chunk) { return position < chunk->start; });
  return static_cast<std::size_t>(found - chunks_.begin()) - 1;
}

int& TBroadcastLog::AnchorsAt(Position at) { return at == end_ ? anchorsAhead_ : chunks_[ChunkAt(at)]->anchors; }

void TBroadcastLog::AppendPieces(Position from, Position to, std::vector<TSendPiece>& pieces) const {
  if (from >= to) return;
  for (std::size_t index = ChunkAt(from); from < to; ++index) {
    const std::shared_ptr<Chunk>& chunk = chunks_[index];
    const auto offset = static_cast<std::size_t>(from - chunk->start);
    const std::size_t count = std::min(static_cast<std::size_t>(to - from), chunk->bytes.size() - offset);
    pieces.push_back({std::string_view(chunk->bytes).substr(offset, count), chunk, kChunkSize});
    from += count;
  }
}

std::string TBroadcastLog::Text(Position from, Position to) const {
  std::vector<TSendPiece> pieces;
  AppendPieces(from, to, pieces);
  std::string text;
  for (const TSendPiece& piece : pieces) text += piece.bytes;
  return text;
}

void TBroadcastLog::Anchor(Position at) { ++AnchorsAt(at); }

void TBroadcastLog::Unanchor(Position at) {
  --AnchorsAt(at);
  DropUnanchored();
}

void TBroadcastLog::MoveAnchor(Position from, Position to) {
  if (from == to) return;
  Anchor(to);
  Unanchor(from);
}

// A front chunk without anchors holds nothing anybody still needs: every
// anchor lies in a later chunk or at the end. Once every anchor is at the
// end, even the chunk being written goes, and the next broadcast starts a
// new one: a log that everybody has taken holds no memory.
void TBroadcastLog::DropUnanchored() {
  while (!chunks_.empty() && chunks_.front()->anchors == 0) chunks_.pop_front();
}
