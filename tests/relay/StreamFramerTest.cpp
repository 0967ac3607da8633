#include "relay/StreamFramer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// In the byte strings below, \a is the terminator 0x07.

// Hostile ways for bytes to arrive and be taken. Each case ends with no
// packet complete, so every byte has been looked at by then: ScannedBytes
// must equal the bytes appended, neither more (a byte looked at twice) nor
// fewer.

enum class Op {
  Append,          // bytes appended
  Extract,         // one ExtractPacket: found, and bytes is the packet
  ExtractPutBack,  // ExtractPacket finds bytes, PutBack gives it back
  Has,             // HasPacket returns found
  Discard,         // DiscardTaken
};

struct Step {
  Op op;
  std::string bytes;
  bool found = false;
};

struct FramingCase {
  const char* name;
  std::vector<Step> steps;
  std::string left;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

Step Append(std::string bytes) { return {Op::Append, std::move(bytes)}; }
Step Taken(std::string packet) { return {Op::Extract, std::move(packet), true}; }
Step NoneTaken() { return {Op::Extract, "", false}; }
Step PutBack(std::string packet) { return {Op::ExtractPutBack, std::move(packet), true}; }
Step Has(bool found) { return {Op::Has, "", found}; }
Step Discard() { return {Op::Discard, ""}; }

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

// Each byte in an append of its own, each followed by a failed extract.
std::vector<Step> Trickle(const std::string& bytes) {
  std::vector<Step> steps;
  for (char c : bytes) {
    steps.push_back(Append(std::string(1, c)));
    steps.push_back(NoneTaken());
  }
  return steps;
}

std::vector<Step> Repeat(std::size_t times, const Step& step) { return std::vector<Step>(times, step); }

class StreamFramerCase : public testing::TestWithParam<FramingCase> {};

TEST_P(StreamFramerCase, TakesEachPacketOnceLookingAtEachByteOnce) {
  TStreamFramer framer;
  std::size_t appended = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    std::string_view packet = "stale";
    switch (step.op) {
      case Op::Append:
        framer.AppendReceived(step.bytes);
        appended += step.bytes.size();
        break;
      case Op::Extract:
        EXPECT_EQ(framer.ExtractPacket(packet), step.found) << "step " << i + 1;
        EXPECT_EQ(packet, step.bytes) << "step " << i + 1;
        break;
      case Op::ExtractPutBack: {
        const std::string before(framer.Buffered());
        EXPECT_TRUE(framer.ExtractPacket(packet)) << "step " << i + 1;
        EXPECT_EQ(packet, step.bytes) << "step " << i + 1;
        framer.PutBack();
        EXPECT_EQ(framer.Buffered(), before) << "step " << i + 1 << ": PutBack gave back something else";
        break;
      }
      case Op::Has:
        EXPECT_EQ(framer.HasPacket(), step.found) << "step " << i + 1;
        break;
      case Op::Discard:
        framer.DiscardTaken();
        break;
    }
    ASSERT_LE(framer.ScannedBytes(), appended) << "step " << i + 1 << ": a byte was looked at twice";
  }
  EXPECT_EQ(framer.Buffered(), GetParam().left);
  EXPECT_EQ(framer.ScannedBytes(), appended);
}

const std::string kLong(2000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFramerCase,
    testing::Values(
        // Rescanning from the packet's start on every byte would look at
        // about two million bytes here.
        FramingCase{"OneByteAtATime", Join({Trickle(kLong), {Append("\a"), Taken(kLong), NoneTaken()}}), ""},
        FramingCase{"ManyPollsInOneAppend",
                    Join({{Append(std::string(1000, '\a') + "tail")}, Repeat(1000, Taken("")), {NoneTaken()}}),
                    "tail"},
        FramingCase{"TerminatorFirstAndLast",
                    {Append("\aAB"), Taken(""), NoneTaken(), Append("C\a"), Taken("ABC"), NoneTaken()},
                    ""},
        FramingCase{"NulAcrossAppends",
                    {Append("\0"s), NoneTaken(), Append("A\0\a\0"s), Taken("\0A\0"s), NoneTaken()},
                    "\0"s},
        FramingCase{"PutBackThenExtractAgain",
                    {Append("AB\aCD\a"), PutBack("AB"), Has(true), Taken("AB"), PutBack("CD"), PutBack("CD"),
                     Taken("CD"), NoneTaken()},
                    ""},
        FramingCase{"HasPacketThenExtract",
                    {Append("ABC"), Has(false), Append("D\aEF"), Has(true), Has(true), Taken("ABCD"), Has(false),
                     Append("\a"), Has(true), Taken("EF"), Has(false)},
                    ""},
        FramingCase{"DiscardInsideAPartialPacket",
                    {Append("AB\aCD"), Taken("AB"), NoneTaken(), Discard(), NoneTaken(), Append("E"), Discard(),
                     Has(false), Append("\aF"), Taken("CDE"), Discard(), NoneTaken()},
                    "F"}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet given back after the framer has looked ahead for the next one
// comes out again, and the packets behind it stay apart.
TEST(StreamFramer, PutBackAfterLookingAheadKeepsThePacketsApart) {
  TStreamFramer framer;
  framer.AppendReceived("one\atwo\athree\a");
  std::string_view packet;
  ASSERT_TRUE(framer.ExtractPacket(packet));
  EXPECT_TRUE(framer.HasPacket());
  framer.PutBack();
  std::vector<std::string> packets;
  while (framer.ExtractPacket(packet)) packets.emplace_back(packet);
  EXPECT_EQ(packets, (std::vector<std::string>{"one", "two", "three"}));
}

// Wiping the last packet zeroes its bytes where they lie, and nothing of
// the packets around it.
TEST(StreamFramer, WipeLastPacketZeroesOnlyThatPacket) {
  TStreamFramer framer;
  framer.AppendReceived("A=1\aPassword=secret\aB=2");
  std::string_view packet;
  ASSERT_TRUE(framer.ExtractPacket(packet));
  ASSERT_TRUE(framer.ExtractPacket(packet));
  ASSERT_EQ(packet, "Password=secret");
  framer.WipeLastPacket();
  EXPECT_EQ(packet, std::string(15, '\0')) << "the view reads the bytes as they now are";
  framer.AppendReceived("\a");
  ASSERT_TRUE(framer.ExtractPacket(packet));
  EXPECT_EQ(packet, "B=2");
  EXPECT_FALSE(framer.ExtractPacket(packet));
}

}  // namespace
