/*
 * Checks TStringList against the reference functions on thousands of generated byte strings.
 * ByteSource supplies the input, and each test gives it a fixed seed of its own, so that a failure
 * comes back on the next run. The first three tests cover parsing and the round trips between text
 * and lines; the last looks up names and then makes one assignment, applying it to the list and to
 * the reference lines before comparing them.
 */
#include "StringListReference.h"
#include "text/StringList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kIterations = 4000;

bool HoldsBreakOrNul(const std::string& line) {
  // The explicit length 3 makes the NUL part of the set; without it the search string would end
  // there.
  return line.find_first_of("\r\n\0", 0, 3) != std::string::npos;
}

// Byte strings made mostly of line breaks, separators and a few letters in
// both cases (so that names collide), with NUL in about half of them and
// now and then any byte at all.
class ByteSource {
 public:
  explicit ByteSource(unsigned seed) : rng_(seed) {}

  std::string Text(std::size_t max_size) {
    const bool with_nul = Chance(2);
    // Below excludes its bound, so the + 1 lets the length reach max_size; 0 is possible as well.
    std::string text(Below(max_size + 1), '\0');
    for (char& c : text) c = Byte(with_nul);
    return text;
  }

  // A line that parsing could have produced: no CR, LF or NUL.
  std::string Line(std::size_t max_size) {
    std::string line = Text(max_size);
    for (char& c : line) {
      if (c == '\r' || c == '\n' || c == '\0') c = '=';
    }
    return line;
  }

  // name with the case of some of its letters swapped.
  std::string Recased(std::string name) {
    for (char& c : name) {
      // Upper and lower case of an ASCII letter differ only in bit 0x20: 'a' is 0x61 and 'A' is
      // 0x41. The letter check keeps other bytes unchanged.
      if (Chance(2) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }
    return name;
  }

  // n must be at least 1, since 0 - 1 would wrap to the largest size_t.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(unsigned one_in) { return Below(one_in) == 0; }

 private:
  char Byte(bool with_nul) {
    static constexpr char kCommon[] = "\r\n\r\n\r\n==aAbB ";
    if (with_nul && Chance(40)) return '\0';
    // Any byte value can come from here, including NUL when with_nul is false.
    if (Chance(8)) return static_cast<char>(Below(256));
    // The - 1 leaves out the literal's own terminating NUL. Of the 13 characters left, 6 are CR or
    // LF.
    return kCommon[Below(sizeof kCommon - 1)];
  }

  std::mt19937 rng_;
};

TEST(StringListProperty, ParsingFollowsTheRulesAndYieldsNoBreakOrNul) {
  ByteSource source(1);
  for (int i = 0; i < kIterations; ++i) {
    // Every tenth input may be up to 400 bytes long, the others up to 40.
    const std::string input = source.Text(i % 10 == 0 ? 400 : 40);
    TStringList list;
    list.SetText(input);
    ASSERT_EQ(list.Lines(), reference::Parse(input)) << testing::PrintToString(input);
    for (const std::string& line : list.Lines()) {
      ASSERT_FALSE(HoldsBreakOrNul(line)) << testing::PrintToString(input);
    }
  }
}

TEST(StringListProperty, JoinThenParseGivesSameLines) {
  ByteSource source(2);
  for (int i = 0; i < kIterations; ++i) {
    TStringList list;
    // Builds 0 to 7 lines, so the empty list is tried too. Line keeps breaks and NUL out, as such
    // a line could not come back unchanged from parsing.
    for (std::size_t n = source.Below(8); n > 0; --n) list.Add(source.Line(30));
    TStringList again;
    again.SetText(list.Text());
    ASSERT_EQ(again.Lines(), list.Lines()) << testing::PrintToString(list.Text());
  }
}

TEST(StringListProperty, ParseThenJoinIsIdempotent) {
  ByteSource source(3);
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = source.Text(i % 10 == 0 ? 400 : 40);
    TStringList once;
    once.SetText(input);
    const std::string text = once.Text();
    TStringList twice;
    twice.SetText(text);
    // Compared with the first join rather than the input, which may lose its original line breaks
    // in parsing.
    ASSERT_EQ(twice.Text(), text) << testing::PrintToString(input);
  }
}

TEST(StringListProperty, LookupAndAssignmentFollowTheRules) {
  ByteSource source(4);
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = source.Text(60);
    TStringList list;
    list.SetText(input);
    reference::Lines expected = reference::Parse(input);

    // The random first name mostly misses, while the recased names taken from the lines should
    // hit. It also keeps the vector from being empty, as Below needs.
    std::vector<std::string> names = {source.Text(3)};
    for (const std::string& line : expected) {
      names.push_back(source.Recased(line.substr(0, line.find('='))));
    }
    for (const std::string& name : names) {
      ASSERT_EQ(list.Values(name), reference::Value(expected, name))
          << testing::PrintToString(input) << " name " << testing::PrintToString(name);
    }

    const std::string& name = names[source.Below(names.size())];
    // Empty at least one time in three, so that assigning an empty value is tried often.
    const std::string value = source.Chance(3) ? std::string() : source.Text(5);
    list.SetValues(name, value);
    reference::SetValue(expected, name, value);
    ASSERT_EQ(list.Lines(), expected) << testing::PrintToString(input) << " name "
                                      << testing::PrintToString(name) << " value "
                                      << testing::PrintToString(value);
  }
}

}  // namespace
