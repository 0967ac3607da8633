/*
 * Tests the two steps of taking a request head from a stream. FindEnd tells where the head ends in
 * bytes that may still be arriving; Parse then takes exactly those bytes and answers through views
 * and lookups by field name. Tables of named cases cover which heads Parse accepts and where
 * FindEnd stops, and single tests cover the lookups, the size limit and a second Parse on one
 * object. The last two tests search split input, where a later call is told how far the earlier
 * one got.
 */
#include "web/HttpRequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

constexpr std::size_t npos = std::string_view::npos;

struct ParseCase {
  const char* name;
  // A std::string, so that a head can hold a NUL. NulInValue needs its s suffix for this: without
  // it the head would stop after "X: a" and be refused for the missing blank line instead.
  std::string head;
  bool ok;
};

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, AcceptsOnlyWellFormedHeads) {
  const ParseCase& c = GetParam();
  THttpRequestHead request;
  EXPECT_EQ(request.Parse(c.head), c.ok);
}

// Accepted heads come first, then refused ones. Line ends may be LF or CRLF, even mixed in one
// head, but the blank line must come last: a caller has to cut off pipelined bytes at FindEnd's
// offset before it calls Parse. The case names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCases,
    ::testing::Values(
        ParseCase{"Plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        ParseCase{"NoFields", "GET / HTTP/1.1\r\n\r\n", true},
        ParseCase{"LfOnly", "GET /x HTTP/1.0\nHost: a\nAccept: */*\n\n", true},
        ParseCase{"MixedLineEnds", "GET / HTTP/1.1\nHost: a\r\nX: y\n\r\n", true},
        ParseCase{"TokenMethod", "M-SEARCH /x HTTP/1.1\r\n\r\n", true},
        ParseCase{"EmptyValue", "GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\n\r\n", true},
        ParseCase{"TabAndHighBytesInValue", "GET / HTTP/1.1\r\nX: a\tb \xC3\xA9\r\n\r\n", true},
        ParseCase{"QueryAndHighBytesInTarget", "GET /a?b=c&d=%20\xC3\xA9 HTTP/1.1\r\n\r\n", true},
        ParseCase{"Empty", "", false},
        ParseCase{"OnlyBlankLine", "\r\n\r\n", false},
        ParseCase{"BlankLineBeforeRequestLine", "\r\nGET / HTTP/1.1\r\n\r\n", false},
        ParseCase{"NoBlankLine", "GET / HTTP/1.1\r\nHost: a\r\n", false},
        ParseCase{"NoLineEnd", "GET / HTTP/1.1", false},
        ParseCase{"BytesAfterBlankLine", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", false},
        ParseCase{"DoubleSpaceBeforeTarget", "GET  / HTTP/1.1\r\n\r\n", false},
        ParseCase{"DoubleSpaceBeforeVersion", "GET /  HTTP/1.1\r\n\r\n", false},
        ParseCase{"LeadingSpace", " GET / HTTP/1.1\r\n\r\n", false},
        ParseCase{"TrailingSpace", "GET / HTTP/1.1 \r\n\r\n", false},
        ParseCase{"TabSeparator", "GET\t/ HTTP/1.1\r\n\r\n", false},
        ParseCase{"NoVersion", "GET /\r\n\r\n", false},
        ParseCase{"SpaceInTarget", "GET /a b HTTP/1.1\r\n\r\n", false},
        ParseCase{"ControlInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n", false},
        ParseCase{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\n\r\n", false},
        ParseCase{"AbsoluteTarget", "GET http://a/ HTTP/1.1\r\n\r\n", false},
        ParseCase{"EmptyMethod", " / HTTP/1.1\r\n\r\n", false},
        ParseCase{"NonTokenMethod", "GE(T / HTTP/1.1\r\n\r\n", false},
        ParseCase{"Http2", "GET / HTTP/2.0\r\n\r\n", false},
        ParseCase{"LongMinorVersion", "GET / HTTP/1.10\r\n\r\n", false},
        ParseCase{"LowerCaseVersion", "GET / http/1.1\r\n\r\n", false},
        ParseCase{"LetterMinorVersion", "GET / HTTP/1.x\r\n\r\n", false},
        ParseCase{"FieldWithoutColon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false},
        ParseCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
        ParseCase{"TabBeforeColon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", false},
        ParseCase{"EmptyName", "GET / HTTP/1.1\r\n: a\r\n\r\n", false},
        ParseCase{"NonTokenName", "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n", false},
        ParseCase{"FoldedWithSpace", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
        ParseCase{"FoldedWithTab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", false},
        ParseCase{"ControlInValue", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", false},
        ParseCase{"DeleteInValue", "GET / HTTP/1.1\r\nX: a\x7Fz\r\n\r\n", false},
        ParseCase{"NulInValue", "GET / HTTP/1.1\r\nX: a\0z\r\n\r\n"s, false},
        ParseCase{"BareCrInValue", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Compares addresses, not text, so an equal copy held elsewhere fails. An empty view passes if it
// points into the buffer or just past its end.
bool Inside(std::string_view view, std::string_view buffer) {
  return view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + buffer.size();
}

TEST(HttpRequestHead, GivesTheRequestLineAndFieldsAsViewsIntoTheHead) {
  // A named string, since the request's views point into it and are read until the end of the
  // test.
  const std::string head =
      "GET /ws?room=1 HTTP/1.1\r\nHost:  chat.example.net \t\r\ncontent-type:text/plain\r\n"
      "X-Empty:\r\nHOST: second\r\n\r\n";
  THttpRequestHead request;
  ASSERT_TRUE(request.Parse(head));
  EXPECT_EQ(request.Method(), "GET");
  EXPECT_EQ(request.Target(), "/ws?room=1");
  EXPECT_EQ(request.Path(), "/ws");
  EXPECT_EQ(request.Version(), "HTTP/1.1");
  ASSERT_EQ(request.Fields().size(), 4u);
  EXPECT_EQ(request.Fields()[0].name, "Host");
  // Blanks on both sides of the value are dropped: the two spaces after the colon, and the space
  // and tab before the line end.
  EXPECT_EQ(request.Fields()[0].value, "chat.example.net");
  EXPECT_EQ(request.Fields()[1].name, "content-type");
  EXPECT_EQ(request.Fields()[1].value, "text/plain");
  EXPECT_EQ(request.Fields()[2].value, "");
  EXPECT_EQ(request.Fields()[3].value, "second");
  EXPECT_TRUE(Inside(request.Method(), head));
  EXPECT_TRUE(Inside(request.Target(), head));
  for (const auto& field : request.Fields()) {
    EXPECT_TRUE(Inside(field.name, head));
    EXPECT_TRUE(Inside(field.value, head));
  }

  // Lookup ignores case and gives the first of several fields with one name; a caller that cares
  // about a repeated Host has to ask FieldCount.
  EXPECT_EQ(request.Field("host"), "chat.example.net");
  EXPECT_EQ(request.Field("Content-Type"), "text/plain");
  // An empty value differs from an absent field: X-Empty gives an empty string, Origin gives
  // nullopt.
  EXPECT_EQ(request.Field("x-empty"), "");
  EXPECT_EQ(request.Field("Origin"), std::nullopt);
  EXPECT_EQ(request.FieldCount("Host"), 2u);
  EXPECT_EQ(request.FieldCount("Origin"), 0u);
}

TEST(HttpRequestHead, PathIsTheWholeTargetWithoutAQuery) {
  THttpRequestHead request;
  ASSERT_TRUE(request.Parse("GET /chat.js HTTP/1.0\n\n"));
  EXPECT_EQ(request.Path(), "/chat.js");
  EXPECT_EQ(request.Version(), "HTTP/1.0");
}

TEST(HttpRequestHead, AFailedParseLeavesNoFieldsOfAnEarlierOne) {
  THttpRequestHead request;
  ASSERT_TRUE(request.Parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The line "broken" has no colon, so Parse fails on an object that held Host. Old fields left in
  // place would be views into a head that the caller may have released.
  EXPECT_FALSE(request.Parse("GET / HTTP/1.1\r\nbroken\r\n\r\n"));
  EXPECT_TRUE(request.Fields().empty());
  EXPECT_EQ(request.Field("Host"), std::nullopt);
}

TEST(HttpRequestHead, FindsTokensInListsAcrossFieldsOfOneName) {
  // Upgrade comes twice, so the lookup has to go through both fields: h2c is in the first,
  // WebSocket in the second. The stray commas make empty list elements and Via has blanks around
  // b; neither may hide a token.
  const std::string head =
      "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\nupgrade: ,WebSocket ,\r\n"
      "Accept: Upgrade2, xUpgrade\r\nVia: a,,\t b\t\r\n\r\n";
  THttpRequestHead request;
  ASSERT_TRUE(request.Parse(head));
  EXPECT_TRUE(request.FieldHasToken("Connection", "upgrade"));
  EXPECT_TRUE(request.FieldHasToken("connection", "Keep-Alive"));
  EXPECT_TRUE(request.FieldHasToken("Upgrade", "h2c"));
  EXPECT_TRUE(request.FieldHasToken("Upgrade", "websocket"));
  EXPECT_TRUE(request.FieldHasToken("Via", "b"));
  // Tokens are whole list elements, not substrings.
  EXPECT_FALSE(request.FieldHasToken("Accept", "Upgrade"));
  EXPECT_FALSE(request.FieldHasToken("Connection", "keep"));
  EXPECT_FALSE(request.FieldHasToken("Origin", "Upgrade"));
}

// A head of the given total size: the request line, one padding field and
// the blank line.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 23 and 4 bytes, so a head of 8192 gets 8165 letters. A size under 27
  // would wrap around in the unsigned subtraction.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(HttpRequestHead, TakesAHeadOfExactlyTheLimitAndRefusesOneByteMore) {
  THttpRequestHead request;
  const std::string atLimit = HeadOfSize(THttpRequestHead::kMaxHeadBytes);
  // Written out as a number, so that a changed kMaxHeadBytes is noticed here; the other checks
  // follow the constant.
  ASSERT_EQ(atLimit.size(), 8192u);
  EXPECT_TRUE(request.Parse(atLimit));
  EXPECT_EQ(THttpRequestHead::FindEnd(atLimit, 0), atLimit.size());
  EXPECT_FALSE(request.Parse(HeadOfSize(THttpRequestHead::kMaxHeadBytes + 1)));
}

struct EndCase {
  const char* name;
  std::string bytes;
  // The offset just past the blank line's LF, which is also the head's size; npos while no blank
  // line is complete.
  std::size_t end;
};

class EndCases : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndCases, FindsTheBlankLine) {
  const EndCase& c = GetParam();
  EXPECT_EQ(THttpRequestHead::FindEnd(c.bytes, 0), c.end);
}

// CrLfCrLf counts 16 bytes of request line, 9 of Host and 2 of blank line: 27. BlankLineFirst
// gives 4, not 2, because a blank line counts only after the end of an earlier line.
INSTANTIATE_TEST_SUITE_P(
    Table, EndCases,
    ::testing::Values(EndCase{"CrLfCrLf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
                      EndCase{"LfLf", "GET / HTTP/1.1\nHost: a\n\n", 24},
                      EndCase{"CrLfLf", "GET / HTTP/1.1\r\n\n", 17},
                      EndCase{"LfCrLf", "GET / HTTP/1.1\n\r\n", 17},
                      EndCase{"PipelinedBytesAfter", "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 18},
                      EndCase{"BlankLineFirst", "\r\n\r\nGET", 4},
                      EndCase{"Empty", "", npos},
                      EndCase{"OneLine", "GET / HTTP/1.1\r\n", npos},
                      EndCase{"LastCrMissingItsLf", "GET / HTTP/1.1\r\n\r", npos},
                      EndCase{"CrCrIsNoBlankLine", "GET / HTTP/1.1\r\r\r\r", npos},
                      EndCase{"LfCrIsNoBlankLine", "GET / HTTP/1.1\n\rX", npos},
                      EndCase{"BlanksAreNoBlankLine", "GET / HTTP/1.1\r\n \r\n", npos}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Samples of a head and what a client pipelines after it.
const EndCase kSplitSamples[] = {
    {"CrLf", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\n\r\n", 49},
    {"LfOnly", "GET /ws HTTP/1.1\nHost: a\nUpgrade: websocket\n\nGET / HTTP/1.1\n\n", 45},
    {"LfCrLf", "GET /ws HTTP/1.1\nHost: a\n\r\n\n\n", 27},
};

TEST(HttpRequestHeadFindEnd, GivesTheSameEndWhereverTheBytesAreSplit) {
  for (const EndCase& sample : kSplitSamples) {
    SCOPED_TRACE(sample.name);
    const std::string_view all = sample.bytes;
    ASSERT_EQ(THttpRequestHead::FindEnd(all, 0), sample.end);
    // Runs to all.size() inclusive, so the first piece may be empty or the whole input.
    for (std::size_t split = 0; split <= all.size(); ++split) {
      SCOPED_TRACE(split);
      const std::size_t first = THttpRequestHead::FindEnd(all.substr(0, split), 0);
      if (split < sample.end) {
        EXPECT_EQ(first, npos);
        // The blank line may straddle the offset where the search resumes. The CrLf sample ends at
        // 49: split at 48, only the last LF is new, and FindEnd must look back before the offset
        // to see that it completes a blank line.
        EXPECT_EQ(THttpRequestHead::FindEnd(all, split), sample.end);
      } else {
        EXPECT_EQ(first, sample.end);
      }
    }
  }
}

TEST(HttpRequestHeadFindEnd, FindsTheEndOfAHeadFedOneByteAtATime) {
  for (const EndCase& sample : kSplitSamples) {
    SCOPED_TRACE(sample.name);
    std::string received;
    std::size_t searched = 0;
    std::size_t end = npos;
    for (char byte : sample.bytes) {
      received += byte;
      end = THttpRequestHead::FindEnd(received, searched);
      if (end != npos) break;
      // Set after a miss, so the next call starts at the one byte that is still to come.
      searched = received.size();
    }
    EXPECT_EQ(end, sample.end);
    // The loop must stop on the very byte that completes the blank line, before a pipelined byte
    // is appended.
    EXPECT_EQ(received.size(), sample.end);
  }
}

}  // namespace
