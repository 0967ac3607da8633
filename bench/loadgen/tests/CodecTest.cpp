// The load generator counts what the servers deliver by decoding their
// bytes; a decoder that splits or classifies wrongly would make every
// benchmark figure wrong while looking plausible.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ChatCodec.h"
#include "Payload.h"
#include "Resp.h"
#include "RespCodec.h"

namespace {

// The trailing NUL is added as a char, because a string built from a plain literal would stop at
// it.
const std::string kGreeting =
    std::string("<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>") +
    '\n' + '\0';

// Next shortens the local view as it decodes, so whatever remains at the end was not understood.
// Checking that it is empty catches a decoder that stops early with the right kinds so far.
std::vector<Event::Kind> Kinds(Codec& codec, std::string_view bytes) {
  std::vector<Event::Kind> kinds;
  Event event;
  while (codec.Next(bytes, event)) kinds.push_back(event.kind);
  EXPECT_TRUE(bytes.empty()) << "left undecoded: " << bytes;
  return kinds;
}

using K = Event::Kind;

TEST(ChatCodec, GreetingThenPollAnswerWithEveryKindOfPacket) {
  // The fixture must match the codec's own idea of the greeting's length, or the packets behind it
  // would be cut in the wrong place.
  ASSERT_EQ(kGreeting.size(), ChatCodec::kGreetingSize);
  ChatCodec codec;
  // Each \x07 closes its literal because a hex escape takes in all hex digits that follow: joined
  // to "Code", it would swallow the C.
  const std::string bytes = kGreeting +
                            "UserID=r1\r\nUserName=\r\nCode=OkLogin\r\n\x07"
                            "UserID=r2\r\nUserName=\r\nCode=UserIn\r\n\x07"
                            "Code=UserOut\r\nUserID=r2\r\n\x07"
                            "Code=LoginFailed\r\n\x07"
                            "SendTo=Other\r\nFrom=3\r\nTs=5\r\nBody=x\r\n\x07"
                            "\x07";
  EXPECT_EQ(Kinds(codec, bytes), (std::vector<K>{K::Greeting, K::Joined, K::Notice, K::Other, K::Refused,
                                                 K::Message, K::AnswerEnd}));
}

TEST(ChatCodec, EmptyAnswerIsOneTerminator) {
  ChatCodec codec;
  EXPECT_EQ(Kinds(codec, kGreeting + "\x07"), (std::vector<K>{K::Greeting, K::AnswerEnd}));
}

// Plays the part of a receive buffer: bytes are appended, complete events taken out, and the
// undecoded tail kept for the next round.
TEST(ChatCodec, BytesArrivingOneAtATimeGiveTheSameEvents) {
  const std::string bytes = kGreeting + "SendTo=All\r\nFrom=1\r\nTs=2\r\n\x07\x07";
  ChatCodec codec;
  std::string pending;
  std::vector<K> kinds;
  for (char byte : bytes) {
    pending += byte;
    std::string_view rest = pending;
    Event event;
    while (codec.Next(rest, event)) {
      kinds.push_back(event.kind);
      // The text is compared before the erase below, as it may be a view into pending. It comes
      // without the terminator.
      if (event.kind == K::Message) {
        EXPECT_EQ(event.text, "SendTo=All\r\nFrom=1\r\nTs=2\r\n");
      }
    }
    // What Next consumed is the difference of the sizes: with 10 bytes pending and 3 left in rest,
    // the first 7 go.
    pending.erase(0, pending.size() - rest.size());
  }
  EXPECT_EQ(kinds, (std::vector<K>{K::Greeting, K::Message, K::AnswerEnd}));
}

TEST(ChatCodec, SomethingOtherThanTheGreetingIsAnError) {
  ChatCodec codec;
  // A server that answers with something else, as long as the greeting.
  const std::string other = "-ERR " + std::string(ChatCodec::kGreetingSize - 7, 'x') + "\r\n";
  std::string_view bytes = other;
  Event event;
  ASSERT_TRUE(codec.Next(bytes, event));
  EXPECT_EQ(event.kind, K::Error);
}

// All requests append to one string, which also shows that none of them clears what is already
// there. The channel arguments must leave no trace in the output.
TEST(ChatCodec, RequestsHaveOurWireForm) {
  ChatCodec codec;
  std::string out;
  codec.Join(out, "u1", "ignored");
  codec.Broadcast(out, "ignored", "From=0\r\n");
  codec.SendToUser(out, "u2", "From=0\r\n");
  codec.Poll(out);
  codec.Leave(out, "ignored");
  ChatCodec::Login(out, "a7", "pw-a7");
  EXPECT_EQ(out,
            "Code=Login\r\nUserID=u1\r\n\x07"
            "SendTo=Other\r\nFrom=0\r\n\x07"
            "SendTo=UserID\r\nSendTo.UserID=u2\r\nFrom=0\r\n\x07"
            "\x07"
            "Code=Logout\r\n\x07"
            "Code=Login\r\nUserID=a7\r\nPassword=pw-a7\r\n\x07");
}

// Lengths count bytes, so the CR LF inside the last argument is part of its 4 and needs no
// escaping.
TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  AppendCommand(out, {"PUBLISH", "fan", "a\r\nb"});
  EXPECT_EQ(out, "*3\r\n$7\r\nPUBLISH\r\n$3\r\nfan\r\n$4\r\na\r\nb\r\n");
}

TEST(Resp, PushedMessageKeepsBinaryPayload) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL, at which a plain literal would end. The payload is x, CR, LF, y,
  // NUL, z: 6 bytes, as announced, so a parser that searched for CR LF would cut it short.
  const std::string bytes = "*3\r\n$7\r\nmessage\r\n$3\r\nfan\r\n$6\r\nx\r\ny\0z\r\n"s;
  RespValue value;
  std::size_t used = 0;
  ASSERT_EQ(ParseResp(std::string_view(bytes.data(), bytes.size()), value, used), RespParse::Done);
  EXPECT_EQ(used, bytes.size());
  ASSERT_EQ(value.count, 3u);
  EXPECT_EQ(value.items[2], std::string_view("x\r\ny\0z", 6));
}

// Covers cuts inside a number, between CR and LF, and inside a payload, starting with no bytes at
// all. Taking any of them for Malformed would drop a healthy connection whose value merely arrived
// in pieces.
TEST(Resp, EveryCutOfAValueIsIncomplete) {
  const std::string bytes = ">3\r\n$9\r\nsubscribe\r\n$2\r\nu1\r\n:1\r\n";
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    RespValue value;
    std::size_t used = 0;
    EXPECT_EQ(ParseResp(std::string_view(bytes).substr(0, cut), value, used), RespParse::Incomplete) << cut;
  }
}

TEST(Resp, NestedHelloReplyIsSkippedWhole) {
  // A map's count is of pairs, so %3 stands for six values, the last of them an empty array.
  const std::string hello =
      "%3\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n$7\r\nmodules\r\n*0\r\n";
  RespValue value;
  std::size_t used = 0;
  // The extra :1 shows where parsing stops: used must be the 59 bytes of the map, not 63.
  ASSERT_EQ(ParseResp(hello + ":1\r\n", value, used), RespParse::Done);
  EXPECT_EQ(used, hello.size());
  EXPECT_EQ(value.type, '%');
}

TEST(Resp, BadLengthIsMalformed) {
  RespValue value;
  std::size_t used = 0;
  // Three ways to be wrong for good, where more bytes would not help: a length that is no number,
  // a payload that runs past its length (the d stands where CR belongs), and an unknown type byte.
  EXPECT_EQ(ParseResp("$x\r\n", value, used), RespParse::Malformed);
  EXPECT_EQ(ParseResp("$3\r\nabcd\r\n", value, used), RespParse::Malformed);
  EXPECT_EQ(ParseResp("?\r\n", value, used), RespParse::Malformed);
}

// The same word means two things by position: the first PONG shows that the server is there, a
// later one closes a poll. The later one has the array form that a subscribed RESP2 connection
// gets.
TEST(RespCodec, FirstPongGreetsAndLaterOnesEndAPoll) {
  RespCodec codec(false);
  const std::string bytes =
      "+PONG\r\n"
      "*3\r\n$9\r\nsubscribe\r\n$3\r\nfan\r\n:1\r\n"
      "*3\r\n$7\r\nmessage\r\n$3\r\nfan\r\n$2\r\nhi\r\n"
      "*3\r\n$7\r\nmessage\r\n$5\r\nusers\r\n$2\r\nin\r\n"
      ":1000\r\n"
      "*2\r\n$4\r\npong\r\n$0\r\n\r\n"
      "+OK\r\n";
  // Messages are told apart by channel: the one on fan is a Message, the one on users a Notice.
  // The integer reply becomes an Ack.
  EXPECT_EQ(Kinds(codec, bytes),
            (std::vector<K>{K::Greeting, K::Joined, K::Message, K::Notice, K::Ack, K::AnswerEnd, K::Other}));
}

// With RESP3, deliveries come as push values marked > rather than arrays. The map, a reply to
// HELLO, must pass as Other without disturbing the events after it.
TEST(RespCodec, Resp3PushesAreUnderstood) {
  RespCodec codec(true);
  const std::string bytes =
      "+PONG\r\n"
      "%1\r\n$5\r\nproto\r\n:3\r\n"
      ">3\r\n$9\r\nsubscribe\r\n$2\r\nu1\r\n:1\r\n"
      ">3\r\n$7\r\nmessage\r\n$2\r\nu1\r\n$2\r\nhi\r\n";
  EXPECT_EQ(Kinds(codec, bytes), (std::vector<K>{K::Greeting, K::Other, K::Joined, K::Message}));
}

TEST(RespCodec, ErrorReplyGivesUpTheConnection) {
  RespCodec codec(false);
  std::string_view bytes = "-ERR unknown command\r\n";
  Event event;
  ASSERT_TRUE(codec.Next(bytes, event));
  EXPECT_EQ(event.kind, K::Error);
}

// The notice has the form of our server's UserIn packet, here 35 bytes. Publishing comes before
// subscribing, so a fresh connection does not hear its own arrival.
TEST(RespCodec, AnnounceMatchesOurUserInNotice) {
  RespCodec codec(false);
  std::string out;
  codec.Announce(out, "n7");
  const std::string notice = "UserID=n7\r\nUserName=\r\nCode=UserIn\r\n";
  EXPECT_EQ(out, "*3\r\n$7\r\nPUBLISH\r\n$5\r\nusers\r\n$" + std::to_string(notice.size()) + "\r\n" + notice +
                     "\r\n*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\nusers\r\n");
}

// The size covers the whole payload, stamp fields included, not just the body.
TEST(Payload, HasTheAskedSizeAndCarriesItsStamp) {
  for (std::size_t size : {64u, 200u, 1000u}) {
    std::string payload;
    AppendPayload(payload, 7, 1234567890123, size);
    EXPECT_EQ(payload.size(), size);
    Stamp stamp;
    // The routing lines stand in front as in a delivered message, so the stamp must be found by
    // field and not by offset.
    ASSERT_TRUE(ReadStamp("SendTo=UserID\r\nSendTo.UserID=u7\r\n" + payload, stamp));
    EXPECT_EQ(stamp.from, 7);
    EXPECT_EQ(stamp.sentNs, 1234567890123);
  }
}

// The fields alone take 23 bytes, so a requested size of 0 is exceeded rather than the stamp being
// cut.
TEST(Payload, TooSmallASizeStillGivesAWholeMessage) {
  std::string payload;
  AppendPayload(payload, 12, 99, 0);
  EXPECT_EQ(payload, "From=12\r\nTs=99\r\nBody=\r\n");
}

// Each case lacks one of the two fields, From or Ts; a stamp needs both.
TEST(Payload, MessageWithoutStampIsRefused) {
  Stamp stamp;
  EXPECT_FALSE(ReadStamp("From=1\r\nBody=x\r\n", stamp));
  EXPECT_FALSE(ReadStamp("Ts=1\r\n", stamp));
}

}  // namespace
