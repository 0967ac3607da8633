/*
 * A table of byte strings is checked twice against one expected verdict: in a single IsValid call,
 * and through a validator that keeps its state between Feed calls and is asked by Complete at the
 * end.
 */
#include "web/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

class Utf8Cases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Cases, WholeAndByteByByteAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(TUtf8Validator::IsValid(c.bytes), c.valid);
  // The same verdict when the text arrives one byte at a time.
  TUtf8Validator validator;
  bool ok = true;
  // Feed stands left of the && so that it runs for every byte, even after a refusal, while ok
  // stays false once it has been.
  for (char byte : c.bytes) ok = validator.Feed(std::string_view(&byte, 1)) && ok;
  // CutShort holds no wrong byte, only a missing one, so Feed's results need Complete beside them.
  EXPECT_EQ(ok && validator.Complete(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Cases,
    ::testing::Values(
        Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "SendTo=All\r\nText=hello there", true},
        Utf8Case{"Korean", "\xEC\xB1\x84\xED\x8C\x85\xEC\x84\x9C\xEB\xB2\x84", true},
        Utf8Case{"FourByte", "\xF0\x9F\x98\x80", true}, Utf8Case{"LastScalar", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"LongAsciiThenKorean", std::string(40, 'a') + "\xED\x95\x9C", true},
        Utf8Case{"LoneContinuation", "\x80", false}, Utf8Case{"OverlongSlash", "\xC0\xAF", false},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false}, Utf8Case{"Surrogate", "\xED\xA0\x80", false},
        Utf8Case{"PastMaximum", "\xF4\x90\x80\x80", false}, Utf8Case{"F5Lead", "\xF5\x80\x80\x80", false},
        Utf8Case{"CutShort", "abc\xEC\xB1", false}, Utf8Case{"HighBitAfterEightAscii", "abcdefgh\xFF", false}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
