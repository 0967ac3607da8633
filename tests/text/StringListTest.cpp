/*
 * Pins down the rules of the string list with tables of cases and single tests. Text goes in whole
 * through SetText, or line by line through Add and SetValues, and is read back through Lines,
 * Values and Text. Each table pairs an input with its expected result and is run by one
 * parameterised test. Lines are held as given, so a break inside an added line splits it only when
 * the joined text is parsed again.
 */
#include "text/StringList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

TStringList Parsed(const std::string& text) {
  TStringList list;
  list.SetText(text);
  return list;
}

// Parsing: every line end, NUL anywhere, bytes kept as they are.

struct ParseCase {
  const char* name;
  std::string input;
  Lines lines;
  std::string text;
};

// Google Test finds this overload through the argument's namespace and prints the case's name on a
// failure, not the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class StringListParse : public testing::TestWithParam<ParseCase> {};

TEST_P(StringListParse, GivesLinesAndJoinsBack) {
  const ParseCase& c = GetParam();
  const TStringList list = Parsed(c.input);
  EXPECT_EQ(list.Lines(), c.lines);
  EXPECT_EQ(list.Text(), c.text);
}

// CR LF is one line end; any other CR or LF is one by itself. So in LfCr the LF ends a and the CR
// ends an empty line, while in CrCrLf the first CR ends a and the CR LF ends the empty line. A
// final break opens no further line. The s suffix on inputs with NUL keeps the bytes behind it,
// which a string made from a plain literal would lose.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringListParse,
    testing::Values(
        ParseCase{"Empty", "", {}, ""},
        ParseCase{"CrLf", "a\r\nb", {"a", "b"}, "a\r\nb\r\n"},
        ParseCase{"Lf", "a\nb", {"a", "b"}, "a\r\nb\r\n"},
        ParseCase{"Cr", "a\rb", {"a", "b"}, "a\r\nb\r\n"},
        ParseCase{"LfCr", "a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        ParseCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        ParseCase{"CrLfCrLf", "a\r\n\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        ParseCase{"LfLf", "a\n\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        ParseCase{"CrCr", "a\r\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        ParseCase{"FinalCrLf", "a\r\n", {"a"}, "a\r\n"},
        ParseCase{"FinalLf", "a\n", {"a"}, "a\r\n"},
        ParseCase{"FinalCr", "a\r", {"a"}, "a\r\n"},
        ParseCase{"FinalLfCr", "a\n\r", {"a", ""}, "a\r\n\r\n"},
        ParseCase{"FinalCrLfCrLf", "a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
        ParseCase{"OnlyCrLf", "\r\n", {""}, "\r\n"},
        ParseCase{"OnlyLf", "\n", {""}, "\r\n"},
        ParseCase{"OnlyCr", "\r", {""}, "\r\n"},
        ParseCase{"LeadingBreak", "\nb", {"", "b"}, "\r\nb\r\n"},
        ParseCase{"OnlyNul", "\0"s, {}, ""},
        ParseCase{"NulFirst", "\0a\r\nb"s, {}, ""},
        ParseCase{"NulMiddle", "a\0b\r\nc"s, {"a"}, "a\r\n"},
        ParseCase{"NulAfterCr", "a\r\0\nb"s, {"a"}, "a\r\n"},
        ParseCase{"NulAfterCrLf", "a\r\n\0b\r\n"s, {"a"}, "a\r\n"},
        ParseCase{"NulAfterEmptyLine", "a\n\n\0\n"s, {"a", ""}, "a\r\n\r\n"},
        ParseCase{"BlanksAndTabsKept", " a \t= b\t", {" a \t= b\t"}, " a \t= b\t\r\n"},
        ParseCase{"HighBytesKept", "\xC3\xA9t\xE9=\xFF\x80\x7F\r\n\xA0",
                  {"\xC3\xA9t\xE9=\xFF\x80\x7F", "\xA0"}, "\xC3\xA9t\xE9=\xFF\x80\x7F\r\n\xA0\r\n"},
        ParseCase{"LowControlBytesKept", "abcdefg\x0B\x0Chijklmnop\tq\x01\x07\x1B\rz",
                  {"abcdefg\x0B\x0Chijklmnop\tq\x01\x07\x1B", "z"},
                  "abcdefg\x0B\x0Chijklmnop\tq\x01\x07\x1B\r\nz\r\n"},
        ParseCase{"LinesAcrossWords", "0123456789ABCDEFGHIJ\r\n0123456\n01234567\r89",
                  {"0123456789ABCDEFGHIJ", "0123456", "01234567", "89"},
                  "0123456789ABCDEFGHIJ\r\n0123456\r\n01234567\r\n89\r\n"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(StringListText, AssigningReplacesEveryLine) {
  TStringList list = Parsed("A=1\r\nB=2");
  list.SetText("C=3");
  EXPECT_EQ(list.Lines(), (Lines{"C=3"}));
  list.SetText("");
  EXPECT_TRUE(list.Lines().empty());
  EXPECT_EQ(list.Text(), "");
}

// Wiping leaves nothing of the text in the memory the block keeps.
TEST(StringListText, WipeZeroesTheTextItHeld) {
  TStringList list;
  list.SetText("Code=Login\r\nUserID=ann\r\nPassword=correct horse battery staple\r\n");
  const std::string& text = list.Text();
  // Address and capacity are taken before Wipe, as the check is about the memory the text used,
  // not its new length.
  const char* bytes = text.data();
  const std::size_t held = text.capacity();
  list.Wipe();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Text(), "");
  // This must stop the test on a mismatch: the next check reads through the old pointer, which is
  // valid only while the list still owns that buffer.
  ASSERT_EQ(list.Text().data(), bytes) << "the buffer was given back unwiped";
  EXPECT_EQ(std::string(bytes, held), std::string(held, '\0'));
  EXPECT_EQ(list.Values("Password"), "");
}

TEST(StringListText, AppendTextToKeepsWhatTheBufferHolds) {
  std::string out = "queued\x07";
  TStringList().AppendTextTo(out);
  EXPECT_EQ(out, "queued\x07");
  Parsed("A=1\nB=2").AppendTextTo(out);
  // Two literals, because a hex escape takes every hex digit that follows: \x07A would be the
  // single byte 0x7A.
  EXPECT_EQ(out, "queued\x07"
                 "A=1\r\nB=2\r\n");
}

// Reading Values.

struct LookupCase {
  const char* name;
  std::string text;
  std::string wanted;
  // Empty both when no line matches and when the first match has nothing after its '='; Values
  // does not tell the two apart.
  std::string value;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class StringListValues : public testing::TestWithParam<LookupCase> {};

TEST_P(StringListValues, FindsValueOfFirstMatchingLine) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(Parsed(c.text).Values(c.wanted), c.value);
}

// The name is all that stands before the first '=', blanks included, and the search ends at the
// first match: Code= ahead of Code=Login gives an empty value. The last three cases catch a fold
// that sets bit 0x20 on every byte: '[' is 0x5B and '{' is 0x7B, so looking up '{' would then give
// 1 instead of 3. The same bit separates '@' from the backtick and 0xC9 from 0xE9.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringListValues,
    testing::Values(
        LookupCase{"FirstMatchWins", "SendTo=All\r\nsendto=Other", "SendTo", "All"},
        LookupCase{"FoldsWantedUpperCase", "SendTo=All\r\nsendto=Other", "SENDTO", "All"},
        LookupCase{"FoldsWantedLowerCase", "SendTo=All\r\nsendto=Other", "sendto", "All"},
        LookupCase{"Missing", "SendTo=All", "Code", ""},
        LookupCase{"EmptyValueOfFirstMatch", "Code=\r\nCode=Login", "Code", ""},
        LookupCase{"BlankBeforeSeparator", "Code =Login", "Code", ""},
        LookupCase{"WantedNameWithBlank", "Code =Login", "Code ", "Login"},
        LookupCase{"LeadingBlank", " Code=Login", "Code", ""},
        LookupCase{"ValueKeepsBlanks", "Note= hi there \t", "Note", " hi there \t"},
        LookupCase{"ValueHoldsFurtherEquals", "Note=a=b", "Note", "a=b"},
        LookupCase{"NameAfterFirstSeparator", "Note=a=b", "a", ""},
        LookupCase{"WantedNameHoldsEquals", "Note=a=b", "Note=a", ""},
        LookupCase{"LineStartingWithEqualsSkipped", "=Code=1\r\nCode=2", "Code", "2"},
        LookupCase{"EmptyNameFindsLineStartingWithEquals", "Code=2\r\n=x", "", "x"},
        LookupCase{"LineWithoutSeparatorSkipped", "Code\r\nCode=2", "Code", "2"},
        LookupCase{"LongerNamePartSkipped", "Codes=1\r\nCode=2", "Code", "2"},
        LookupCase{"ShorterNamePartSkipped", "Cod=1\r\nCo=2", "Code", ""},
        LookupCase{"PunctuationNotFolded", "[=1\r\n@=2\r\n{=3", "{", "3"},
        LookupCase{"BacktickNotFolded", "@=1", "`", ""},
        LookupCase{"HighBytesNotFolded", "\xC9=1\r\n\xE9=2", "\xE9", "2"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// Assigning Values.

struct AssignCase {
  const char* name;
  std::string text;
  std::string wanted;
  std::string value;
  // The whole block after the call, so a case also fails when another line is changed, moved or
  // lost.
  Lines lines;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class StringListSetValues : public testing::TestWithParam<AssignCase> {};

TEST_P(StringListSetValues, ChangesFirstMatchingLineOnly) {
  const AssignCase& c = GetParam();
  TStringList list = Parsed(c.text);
  list.SetValues(c.wanted, c.value);
  EXPECT_EQ(list.Lines(), c.lines);
}

// A value rewrites the first match where it stands, with the caller's spelling of the name, or
// goes to the end when nothing matches. An empty value removes the first match only, so a=3
// outlives A=1. Wanting a=b finds nothing in a=x, whose name is a, and appends a=b=c. The line B
// has no '=' and so no name, and removing B leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringListSetValues,
    testing::Values(
        AssignCase{"ReplacesInPlaceWithCallersCase", "code=1\r\nB=2", "Code", "9", {"Code=9", "B=2"}},
        AssignCase{"ReplacesFirstMatchOnly", "A=1\r\nB=2\r\na=3", "a", "x", {"a=x", "B=2", "a=3"}},
        AssignCase{"ReplacesEmptyValueInPlace", "A=\r\nB=2", "A", "1", {"A=1", "B=2"}},
        AssignCase{"AppendsWhenAbsent", "A=1\r\nB=2", "C", "3", {"A=1", "B=2", "C=3"}},
        AssignCase{"AppendsToEmptyBlock", "", "Code", "Login", {"Code=Login"}},
        AssignCase{"ValueHoldsEquals", "A=1", "A", "b=c", {"A=b=c"}},
        AssignCase{"ValueWithLineBreakStaysOneLine", "A=1\r\nB=2", "A", "x\r\ny", {"A=x\r\ny", "B=2"}},
        AssignCase{"NameWithBlankIsAnotherName", "A =1", "A", "2", {"A =1", "A=2"}},
        AssignCase{"NameHoldingEqualsAppends", "a=x", "a=b", "c", {"a=x", "a=b=c"}},
        AssignCase{"EmptyValueRemovesFirstMatchOnly", "A=1\r\nB=2\r\na=3", "a", "", {"B=2", "a=3"}},
        AssignCase{"EmptyValueWhenAbsentDoesNothing", "A=1\r\nB", "B", "", {"A=1", "B"}},
        AssignCase{"EmptyValueOnEmptyBlockAddsNothing", "", "A", "", {}}),
    [](const testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.name); });

// Add.

TEST(StringListAdd, ReturnsPositionOfNewLine) {
  TStringList list;
  EXPECT_EQ(list.Add("x"), 0);
  EXPECT_EQ(list.Add("y"), 1);
  // The new text takes positions 0 to 2, so the next is 3: positions follow the present lines, not
  // earlier Add calls.
  list.SetText("a\r\nb\r\nc");
  EXPECT_EQ(list.Add("d"), 3);
  EXPECT_EQ(list.Lines(), (Lines{"a", "b", "c", "d"}));
}

TEST(StringListAdd, EmptyStringAddsEmptyLine) {
  TStringList list = Parsed("A=1");
  list.Add("");
  EXPECT_EQ(list.Lines(), (Lines{"A=1", ""}));
  EXPECT_EQ(list.Text(), "A=1\r\n\r\n");
}

// Add does not split its argument: X has a value that runs across the breaks to the end of the
// line, and there is no line named Y. Joining loses that boundary, so parsing the text gives three
// lines.
TEST(StringListAdd, TextWithLineBreaksIsOneLineUntilParsedAgain) {
  TStringList list;
  list.Add("X=1\r\nY=2\nZ");
  EXPECT_EQ(list.Lines().size(), 1u);
  EXPECT_EQ(list.Values("X"), "1\r\nY=2\nZ");
  EXPECT_EQ(list.Values("Y"), "");
  EXPECT_EQ(list.Text(), "X=1\r\nY=2\nZ\r\n");
  EXPECT_EQ(Parsed(list.Text()).Lines(), (Lines{"X=1", "Y=2", "Z"}));
}

// Add stores NUL like any other byte, whereas SetText stops there: this text would parse back to
// the single line a.
TEST(StringListAdd, KeepsNulBytes) {
  TStringList list;
  list.Add("a\0b"s);
  EXPECT_EQ(list.Lines(), (Lines{"a\0b"s}));
  EXPECT_EQ(list.Text(), "a\0b\r\n"s);
}

// Arguments that point into the block itself, such as a value just read: the
// block must not free or move what they point at before it has read them.
TEST(StringListAliasing, ArgumentsMayPointIntoTheBlock) {
  TStringList list = Parsed("A=short\r\nB=x\r\ny");
  // Appending may make the storage grow, so the value has to be copied before the old storage
  // goes.
  list.SetValues("C", list.Values("A"));
  EXPECT_EQ(list.Values("C"), "short");

  list.Add(list.Lines()[0]);
  EXPECT_EQ(list.Lines().back(), "A=short");

  // Rewrites the very line the value is read from.
  list.SetValues("A", list.Values("A"));
  EXPECT_EQ(list.Lines().front(), "A=short");

  // B now holds a break within one line. Loading its value as the new text replaces the whole
  // block while that block is being read.
  list.SetValues("B", "x\r\ny");
  list.SetText(list.Values("B"));
  EXPECT_EQ(list.Lines(), (Lines{"x", "y"}));
}

// The worked examples of the message format, one case each.

TEST(StringListExample, ParsingNormalisesLineEnds) {
  const TStringList list = Parsed("SendTo=All\r\nNote=hi there\nTo=x");
  EXPECT_EQ(list.Lines(), (Lines{"SendTo=All", "Note=hi there", "To=x"}));
  EXPECT_EQ(list.Text(), "SendTo=All\r\nNote=hi there\r\nTo=x\r\n");
}

TEST(StringListExample, FirstMatchIgnoringCaseWins) {
  TStringList list;
  list.Add("SendTo=All");
  list.Add("sendto=Other");
  EXPECT_EQ(list.Values("SendTo"), "All");
}

TEST(StringListExample, ValueHoldsEverythingAfterFirstSeparator) {
  TStringList list;
  list.Add("Note=a=b");
  EXPECT_EQ(list.Values("Note"), "a=b");
  EXPECT_EQ(list.Values("a"), "");
}

TEST(StringListExample, AddedLineBreaksParseIntoMoreLines) {
  TStringList list;
  list.SetValues("Code", "UserList");
  list.Add("P\r\nQ");
  EXPECT_EQ(list.Lines().size(), 2u);
  EXPECT_EQ(list.Text(), "Code=UserList\r\nP\r\nQ\r\n");
  EXPECT_EQ(Parsed(list.Text()).Lines().size(), 3u);
}

TEST(StringListExample, EmptyValueAddsNoLine) {
  TStringList list;
  list.SetValues("Code", "UserOut");
  // The name is absent, so there is nothing to remove, and no bare UserID= line may appear.
  list.SetValues("UserID", "");
  EXPECT_EQ(list.Text(), "Code=UserOut\r\n");
}

}  // namespace
