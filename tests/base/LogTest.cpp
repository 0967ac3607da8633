#include "base/Log.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/FakeTick.h"

namespace {

// Collects the lines for the test's lifetime and puts the log back after.
class LogTest : public testing::Test {
 protected:
  LogTest() : tick_(5000) {
    Log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    Log::SetJournal(false);
    Log::SetLevel(Log::Level::Info);
  }
  ~LogTest() override {
    Log::SetSink(nullptr);
    Log::SetLevel(Log::Level::Info);
    Log::SetJournal(false);
  }

  support::FakeTick tick_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LinesBelowTheLevelAreLeftOut) {
  Log::SetLevel(Log::Level::Warn);
  Log::Write(Log::Level::Info, "a", "login: ann");
  Log::Write(Log::Level::Warn, "b", "out of descriptors");
  Log::Write(Log::Level::Error, "c", "reload failed");
  EXPECT_EQ(lines_, (std::vector<std::string>{"warn: out of descriptors", "error: reload failed"}));
}

TEST_F(LogTest, TheJournalGetsThePriority) {
  Log::SetJournal(true);
  Log::SetLevel(Log::Level::Debug);
  Log::Write(Log::Level::Error, "a", "x");
  Log::Write(Log::Level::Warn, "b", "x");
  Log::Write(Log::Level::Info, "c", "x");
  Log::Write(Log::Level::Debug, "d", "x");
  EXPECT_EQ(lines_, (std::vector<std::string>{"<3>error: x", "<4>warn: x", "<6>info: x", "<7>debug: x"}));
}

TEST_F(LogTest, AFloodOfOneKindIsCountedNotWritten) {
  for (int i = 0; i < 1000; ++i) Log::Write(Log::Level::Info, "close", "close: user" + std::to_string(i));
  // Another kind of event is not held back by the flood.
  Log::Write(Log::Level::Info, "login", "login: ann");
  ASSERT_EQ(lines_.size(), static_cast<std::size_t>(Log::kBurst) + 1);
  EXPECT_EQ(lines_.back(), "info: login: ann");
  tick_.Advance(1000);
  Log::Write(Log::Level::Info, "close", "close: late");
  EXPECT_EQ(lines_.back(), "info: close: late (" + std::to_string(1000 - Log::kBurst) + " more like it not logged)");
}

// A line made on demand is made only when it is written; those held back
// are counted all the same.
TEST_F(LogTest, ALineMadeOnDemandIsMadeOnlyWhenWritten) {
  int made = 0;
  for (int i = 0; i < 100; ++i) Log::Write(Log::Level::Warn, "refused", [&] { return "refused " + std::to_string(++made); });
  Log::Write(Log::Level::Debug, "refused", [&] { return "debug " + std::to_string(++made); });
  EXPECT_EQ(made, Log::kBurst) << "lines held back or below the level were made";
  tick_.Advance(1000);
  Log::Write(Log::Level::Warn, "refused", [&] { return std::string("late"); });
  EXPECT_EQ(lines_.back(), "warn: late (" + std::to_string(100 - Log::kBurst) + " more like it not logged)");
}

TEST(LogQuote, KeepsTextFromTheNetworkOnOneLine) {
  EXPECT_EQ(Log::Quote("ann"), "ann");
  EXPECT_EQ(Log::Quote("a\r\nb\x07" "c\\d"), "a\\x0d\\x0ab\\x07c\\x5cd");
  EXPECT_EQ(Log::Quote("\xEC\xB1\x84"), "\xEC\xB1\x84");
  EXPECT_EQ(Log::Quote(std::string(300, 'x')), std::string(256, 'x') + "...");
}

// Bytes that are not UTF-8 would make the journal keep the line as binary:
// they are written as control bytes are, and well-formed text is kept.
struct Utf8Case {
  const char* name;
  std::string text;
  std::string quoted;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class LogUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(LogUtf8, QuotedTextIsUtf8) { EXPECT_EQ(Log::Quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LogUtf8,
    testing::Values(Utf8Case{"TwoToFourBytesKept", "\xC3\xA9\xEC\xB1\x84\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                             "\xC3\xA9\xEC\xB1\x84\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
                    Utf8Case{"StrayContinuation", "a\x80" "b", "a\\x80b"},
                    Utf8Case{"ByteNeverInUtf8", "\xFF\xFE", "\\xff\\xfe"},
                    Utf8Case{"CutShort", "ann\xEC\xB1", "ann\\xec\\xb1"},
                    Utf8Case{"CutShortBeforeAscii", "\xEC\xB1x", "\\xec\\xb1x"},
                    Utf8Case{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
                    Utf8Case{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                    Utf8Case{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                    // Latin-1 text, as a client might send it.
                    Utf8Case{"Latin1", "Andr\xE9", "Andr\\xe9"},
                    // Controls of the upper range, such as the terminal's CSI, go as
                    // controls; the character after them is text.
                    Utf8Case{"C1Control", "\xC2\x9B" "31m\xC2\xA0", "\\xc2\\x9b" "31m\xC2\xA0"},
                    // The cut at 256 bytes may split a character.
                    Utf8Case{"CutInsideACharacter", std::string(255, 'x') + "\xC3\xA9",
                             std::string(255, 'x') + "\\xc3..."}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that nobody quoted (a file name, a failure's message) is made safe
// as the line is written; a backslash there is its own.
TEST_F(LogTest, EveryLineIsOneLineOfUtf8) {
  Log::Write(Log::Level::Error, "reload", std::string("reload failed: relay\xFF.conf:\n3: C:\\x"));
  Log::Write(Log::Level::Info, "login", [] { return std::string("login: \xC3\xA9\xE9"); });
  EXPECT_EQ(lines_, (std::vector<std::string>{"error: reload failed: relay\\xff.conf:\\x0a3: C:\\x",
                                              "info: login: \xC3\xA9\\xe9"}));
}

TEST(LogLevels, ParseByName) {
  Log::Level level = Log::Level::Error;
  EXPECT_TRUE(Log::ParseLevel("debug", level));
  EXPECT_EQ(level, Log::Level::Debug);
  EXPECT_FALSE(Log::ParseLevel("verbose", level));
  EXPECT_FALSE(Log::ParseLevel("INFO", level));
}

}  // namespace
