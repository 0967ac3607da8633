#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "redis/RespCommand.h"
#include "redis/RespReader.h"
#include "tests/redis/PrintReply.h"

namespace {

using namespace std::string_literals;
using testing::HasSubstr;

struct ReplyCase {
  const char* name;
  std::string wire;
  TRespReply reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

TRespReply Bulk(std::string bytes) { return TRespReply::Bulk(std::move(bytes)); }
TRespReply Array(std::vector<TRespReply> elements) { return TRespReply::Array(std::move(elements)); }

std::string BigBulk() {
  // Beyond one receive of the loop (64 KiB) and hiredis's spare buffer.
  std::string bytes(70000, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

// Feeds the bytes in the pieces given and takes every reply that is complete
// after each piece.
std::vector<TRespReply> ReadInPieces(const std::vector<std::string>& pieces) {
  TRespReader reader;
  std::vector<TRespReply> replies;
  for (const std::string& piece : pieces) {
    reader.Feed(piece);
    while (std::optional<TRespReply> reply = reader.Take()) replies.push_back(std::move(*reply));
  }
  EXPECT_EQ(reader.Unparsed(), 0u);
  return replies;
}

class RespReaderCase : public testing::TestWithParam<ReplyCase> {};

TEST_P(RespReaderCase, ReadsTheSameReplyHoweverTheBytesAreCut) {
  const std::string& wire = GetParam().wire;
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at byte " << cut);
    const std::vector<TRespReply> replies = ReadInPieces({wire.substr(0, cut), wire.substr(cut)});
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0], GetParam().reply);
  }
  std::vector<std::string> bytes;
  for (const char c : wire) bytes.emplace_back(1, c);
  EXPECT_EQ(ReadInPieces(bytes), std::vector<TRespReply>{GetParam().reply}) << "one byte at a time";
}

TEST_P(RespReaderCase, ReadsItAmongOthersInOneFeed) {
  const std::string wire = "+first\r\n" + GetParam().wire + ":2\r\n";
  EXPECT_EQ(ReadInPieces({wire}),
            (std::vector<TRespReply>{TRespReply::Status("first"), GetParam().reply, TRespReply::Integer(2)}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RespReaderCase,
    testing::Values(ReplyCase{"Status", "+OK\r\n", TRespReply::Status("OK")},
                    ReplyCase{"Error", "-WRONGTYPE Operation against a key\r\n",
                              TRespReply::Error("WRONGTYPE Operation against a key")},
                    ReplyCase{"Integer", ":-9223372036854775808\r\n", TRespReply::Integer(INT64_MIN)},
                    ReplyCase{"BulkWithCrLfInside", "$8\r\na\r\nb\0\r\nc\r\n"s, Bulk("a\r\nb\0\r\nc"s)},
                    ReplyCase{"EmptyBulk", "$0\r\n\r\n", Bulk("")}, ReplyCase{"NilBulk", "$-1\r\n", TRespReply::Nil()},
                    ReplyCase{"NilArray", "*-1\r\n", TRespReply::Nil()}, ReplyCase{"EmptyArray", "*0\r\n", Array({})},
                    ReplyCase{"NestedArrays", "*3\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nk\r\n$-1\r\n*0\r\n:7\r\n",
                              Array({Array({Bulk("1-0"), Array({Bulk("k"), TRespReply::Nil()})}), Array({}),
                                     TRespReply::Integer(7)})},
                    ReplyCase{"BigBulk", "$70000\r\n" + BigBulk() + "\r\n", Bulk(BigBulk())}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

struct BadCase {
  const char* name;
  std::string wire;
  const char* message;
  std::size_t limit = TRespReader::kDefaultLimit;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RespReaderRefuses : public testing::TestWithParam<BadCase> {};

// Fed in pieces as a socket might hand them out, or a byte at a time, the
// bytes throw with a message that says why, and the reader stays spent.
TEST_P(RespReaderRefuses, ThrowsWithItsReason) {
  for (const std::size_t piece : {100, 1}) {
    SCOPED_TRACE(testing::Message() << "in pieces of " << piece);
    TRespReader reader(GetParam().limit);
    std::string message;
    try {
      const std::string& wire = GetParam().wire;
      for (std::size_t at = 0; at < wire.size(); at += piece) {
        reader.Feed(std::string_view(wire).substr(at, piece));
        while (reader.Take()) {
        }
      }
    } catch (const ERespError& failure) {
      message = failure.what();
    }
    EXPECT_THAT(message, HasSubstr(GetParam().message));
    EXPECT_THROW(reader.Feed("+OK\r\n"), ERespError);
    EXPECT_THROW(reader.Take(), ERespError);
  }
}

std::string ManyBulks(int count) {
  std::string wire = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; ++i) wire += "$20\r\n" + std::string(20, 'v') + "\r\n";
  return wire;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, RespReaderRefuses,
    testing::Values(BadCase{"BadTypeByte", "?x\r\n", "protocol error: Protocol error, got \"?\" as reply type byte"},
                    BadCase{"BadBulkLength", "$abc\r\nabc\r\n", "Bad bulk string length"},
                    BadCase{"NegativeBulkLength", "$-2\r\n", "Bulk string length out of range"},
                    BadCase{"BadArrayLength", "*1x\r\n", "Bad multi-bulk length"},
                    BadCase{"BadIntegerInArray", "*2\r\n:1\r\n:one\r\n", "Bad integer value"},
                    BadCase{"BulkLongerThanItsLength", "$3\r\nabcd\r\n", "a bulk string does not end in CR LF"},
                    BadCase{"NestedTooDeep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "depth"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(MemoryBound, RespReaderRefuses,
                         testing::Values(
                             // A bulk that has not arrived whole stays as unparsed bytes.
                             BadCase{"UnparsedBulk", "$2000\r\n" + std::string(2000, 'b') + "\r\n",
                                     "more than 1024 bytes of a reply unparsed", 1024},
                             // Elements parsed one by one leave few bytes unparsed; the reply
                             // they build is what grows.
                             BadCase{"ReplyOfManyElements", ManyBulks(64), "a reply larger than 1024 bytes", 1024},
                             // hiredis takes counts up to INT_MAX: the room for them is refused
                             // before any is allocated.
                             BadCase{"AnnouncedHugeArray", "*2147483647\r\n", "a reply larger than 67108864 bytes"}),
                         [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(RespReader, ReadsOneReplyAfterAnotherWithinTheLimit) {
  // Each reply is within the limit, together they are far beyond it.
  TRespReader reader(1024);
  const std::string reply = "$600\r\n" + std::string(600, 'r') + "\r\n";
  for (int i = 0; i < 20; ++i) {
    reader.Feed(reply);
    const std::optional<TRespReply> taken = reader.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Text().size(), 600u);
  }
}

TEST(RespCommand, EncodesArgumentsBinarySafe) {
  EXPECT_EQ(RespCommand({"SET", "k\r\n", "a\0b"s, ""}), "*4\r\n$3\r\nSET\r\n$3\r\nk\r\n\r\n$3\r\na\0b\r\n$0\r\n\r\n"s);
  EXPECT_EQ(RespCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
  EXPECT_THROW(RespCommand({}), std::invalid_argument);
}

}  // namespace
