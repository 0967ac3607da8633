#include "io/PieceCursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Views of texts, which must outlive them.
std::vector<TSendPiece> Pieces(const std::vector<std::string>& texts) {
  std::vector<TSendPiece> pieces;
  for (const std::string& text : texts) pieces.push_back({text, nullptr});
  return pieces;
}

// One write and where the cursor stands after it.
struct Step {
  std::size_t written;
  std::size_t finished;
  std::size_t index;
  std::size_t offset;
  std::string front;
};

struct Case {
  const char* name;
  std::vector<std::string> texts;
  std::size_t skip;
  // Where the cursor starts, past the skip.
  std::size_t index;
  std::size_t offset;
  std::vector<Step> steps;
};

TEST(PieceCursor, FollowsPartialWritesAcrossPieces) {
  const std::vector<Case> cases = {
      {"mid-piece", {"abc", "de"}, 0, 0, 0, {{1, 0, 0, 1, "bc"}, {1, 0, 0, 2, "c"}, {2, 1, 1, 1, "e"}}},
      {"exactly at a boundary", {"abc", "de"}, 0, 0, 0, {{3, 1, 1, 0, "de"}, {2, 1, 2, 0, ""}}},
      {"several pieces at once", {"ab", "cd", "ef", "gh"}, 0, 0, 0, {{7, 3, 3, 1, "h"}, {1, 1, 4, 0, ""}}},
      {"empty pieces", {"", "ab", "", "", "c", ""}, 0, 1, 0, {{2, 3, 4, 0, "c"}, {1, 2, 6, 0, ""}}},
      {"only empty pieces", {"", ""}, 0, 2, 0, {{0, 0, 2, 0, ""}}},
      {"zero bytes", {"ab", "c"}, 1, 0, 1, {{0, 0, 0, 1, "b"}, {1, 1, 1, 0, "c"}}},
      {"the skip ends a piece", {"abc", "de"}, 3, 1, 0, {{1, 0, 1, 1, "e"}}},
      {"the skip passes pieces", {"a", "", "bc", "d"}, 2, 2, 1, {{1, 1, 3, 0, "d"}}},
      {"more than is left", {"ab", "c"}, 1, 0, 1, {{9, 2, 2, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TSendPiece> pieces = Pieces(c.texts);
    TPieceCursor cursor(pieces, c.skip);
    EXPECT_EQ(cursor.Index(), c.index);
    EXPECT_EQ(cursor.Offset(), c.offset);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.written);
      EXPECT_EQ(cursor.Advance(step.written), step.finished);
      EXPECT_EQ(cursor.Index(), step.index);
      EXPECT_EQ(cursor.Offset(), step.offset);
      EXPECT_EQ(cursor.Front(), step.front);
      EXPECT_EQ(cursor.Done(), step.index == pieces.size());
      EXPECT_EQ(cursor.Rest().size(), pieces.size() - step.index);
    }
  }
}

// From any skip, the fronts taken one by one are the unwritten bytes in
// order, and Remaining counts them; resuming at a piece and an offset
// stands where the skip to it does.
TEST(PieceCursor, WalksTheUnwrittenBytesFromAnySkip) {
  const std::vector<std::string> texts = {"", "abc", "", "d", "efgh", ""};
  const std::vector<TSendPiece> pieces = Pieces(texts);
  std::string all;
  for (const TSendPiece& piece : pieces) all += piece.bytes;
  for (std::size_t skip = 0; skip <= all.size(); ++skip) {
    SCOPED_TRACE(skip);
    TPieceCursor cursor(pieces, skip);
    EXPECT_EQ(cursor.Remaining(), all.size() - skip);
    const TPieceCursor resumed(pieces, cursor.Index(), cursor.Offset());
    EXPECT_EQ(resumed.Index(), cursor.Index());
    EXPECT_EQ(resumed.Offset(), cursor.Offset());
    std::string walked;
    while (!cursor.Done()) {
      EXPECT_EQ(cursor.Piece().bytes.substr(cursor.Offset()), cursor.Front());
      const std::string_view front = cursor.TakeFront();
      EXPECT_FALSE(front.empty());
      walked += front;
    }
    EXPECT_EQ(walked, all.substr(skip));
    EXPECT_EQ(cursor.Remaining(), 0u);
  }
}

// A resumed cursor at the end of its piece stands at the next piece with
// bytes, as one that wrote up to there does.
TEST(PieceCursor, ResumingAtTheEndOfAPieceMovesOn) {
  const std::vector<std::string> texts = {"ab", "", "cd"};
  const std::vector<TSendPiece> pieces = Pieces(texts);
  const TPieceCursor cursor(pieces, 0, 2);
  EXPECT_EQ(cursor.Index(), 2u);
  EXPECT_EQ(cursor.Offset(), 0u);
  EXPECT_EQ(TPieceCursor(pieces, 2, 1).Front(), "d");
  EXPECT_TRUE(TPieceCursor(pieces, 3, 0).Done());
}

}  // namespace
