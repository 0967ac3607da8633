/*
 * Feeds client frames to TWebSocketDecoder and checks the packet stream it writes, in which the
 * payload of a finished message is followed by the end byte 0x07. DecodeAll cuts the bytes into
 * pieces, joins what the Decode calls wrote and quits once the decoder has stopped. The rest of
 * the outcome is read from the decoder itself: a failure code, the peer's close, a ping that
 * awaits its answer, or the count of input that no packet shows. Several tests repeat the same
 * bytes at different piece sizes, because the result must not depend on how the network cut them.
 */
#include "web/WebSocketDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/ClientFrames.h"

namespace {

using namespace ClientFrames;
using namespace std::string_literals;

constexpr std::size_t kMax = 1000;

// Decodes bytes in pieces of the given size (0: all at once).
std::string DecodeAll(TWebSocketDecoder& decoder, const std::string& raw, std::size_t step = 0) {
  std::string stream;
  std::size_t at = 0;
  while (at < raw.size() && !decoder.Stopped()) {
    const std::size_t count = step == 0 ? raw.size() - at : std::min(step, raw.size() - at);
    // One byte of input can give two of output: the last payload byte of a final frame and the end
    // byte after it. So the buffer is one larger than the piece; further end bytes in the same
    // piece are paid for by their frames' headers.
    std::vector<char> out(count + 1);
    const std::size_t written = decoder.Decode(std::string_view(raw).substr(at, count), out.data());
    stream.append(out.data(), written);
    at += count;
  }
  return stream;
}

TEST(WebSocketDecoder, MessagesBecomePacketsWhateverTheSplit) {
  const std::string raw = Text("Code=Login\r\nUserID=ann") + Ping("hi") + Binary(std::string("\xff\x00z", 3)) +
                          Text("") + Frame(0x1, "Send") + Ping("x") + Frame(kFin | 0x0, "To=All") +
                          Text("\xEC\xB1\x84\xED\x8C\x85");
  // Of the two 0x07 in a row the second is the empty text message. The s suffix keeps the zero
  // byte, where a plain literal would be cut.
  const std::string expected = "Code=Login\r\nUserID=ann\x07\xff\x00z\x07\x07SendTo=All\x07"s +
                               "\xEC\xB1\x84\xED\x8C\x85\x07";
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    TWebSocketDecoder decoder(kMax, '\x07');
    EXPECT_EQ(DecodeAll(decoder, raw, step), expected) << "step " << step;
    EXPECT_FALSE(decoder.Stopped());
    // Of the two pings only the last is owed an answer.
    EXPECT_TRUE(decoder.PingDue());
    EXPECT_EQ(decoder.PingPayload(), "x");
  }
}

// Frames that end no message are told of with their bytes that no packet
// carries; a message's payload and the frame that ends it are its packet's.
TEST(WebSocketDecoder, TellsOfTheFramesThatEndNoMessage) {
  const std::string long126(126, 'l');
  const std::string raw = Ping("abc") +                                     // 6 + 3
                          Frame(0x1, "ab") + Ping("") + Frame(0x0, "") +    // 6, 6 + 0, 6
                          Frame(0x0, long126) + Frame(kFin | 0x0, "cd") +   // 8 (a 16-bit length)
                          Text("whole") + Frame(kFin | 0xA, "zz") +          // 6 + 2
                          Text("");                                         // a poll: a packet
  for (std::size_t step : {0, 1, 5, 64}) {
    TWebSocketDecoder decoder(kMax, '\x07');
    EXPECT_EQ(DecodeAll(decoder, raw, step), "ab" + long126 + "cd\x07whole\x07\x07") << "step " << step;
    const TUnseenInput unseen = decoder.TakeUnseenInput();
    EXPECT_EQ(unseen.frames, 6u) << "step " << step;
    // In order: the ping of 9, the opening header, the empty ping, the empty fragment, the longer
    // header and the pong of 8, 43 bytes in all.
    EXPECT_EQ(unseen.bytes, 9u + 6 + 6 + 6 + 8 + 8) << "step " << step;
    // Taken, it starts again from nothing.
    EXPECT_EQ(decoder.TakeUnseenInput().frames, 0u);
    DecodeAll(decoder, Ping(""));
    EXPECT_EQ(decoder.TakeUnseenInput().bytes, 6u);
  }
}

TEST(WebSocketDecoder, TheLimitIsOnTheWholeMessage) {
  TWebSocketDecoder exact(kMax, '\x07');
  const std::string whole(kMax, 'a');
  EXPECT_EQ(DecodeAll(exact, Frame(0x1, whole.substr(0, 600)) + Frame(kFin, whole.substr(600))), whole + "\x07");
  EXPECT_EQ(exact.Failure(), 0);

  // 600 + 401 bytes is one over the cap, though neither frame is over it alone.
  TWebSocketDecoder over(kMax, '\x07');
  DecodeAll(over, Frame(0x1, whole.substr(0, 600)) + Frame(kFin, whole.substr(599)));
  EXPECT_EQ(over.Failure(), 1009);
}

TEST(WebSocketDecoder, AHugeLengthIsRefusedFromTheHeader) {
  // Nothing of the announced payload needs to arrive for the refusal.
  TWebSocketDecoder decoder(kMax, '\x07');
  DecodeAll(decoder, Header(kFin | 0x2, 1u << 20));
  EXPECT_EQ(decoder.Failure(), 1009);
  TWebSocketDecoder topBit(kMax, '\x07');
  // The top bit of a 64-bit length must be zero, so this is a protocol error and not just a
  // message too big.
  DecodeAll(topBit, Header(kFin | 0x2, 1ull << 63));
  EXPECT_EQ(topBit.Failure(), 1002);
}

TEST(WebSocketDecoder, ThePeersCloseStopsIt) {
  TWebSocketDecoder decoder(kMax, '\x07');
  // All three frames reach the decoder in one Decode call, so it has to leave "after" undecoded by
  // itself.
  EXPECT_EQ(DecodeAll(decoder, Text("bye") + Close(1001, "done") + Text("after")), "bye\x07");
  EXPECT_TRUE(decoder.PeerClosed());
  EXPECT_EQ(decoder.PeerCloseCode(), 1001);
  EXPECT_EQ(decoder.Failure(), 0);

  TWebSocketDecoder empty(kMax, '\x07');
  DecodeAll(empty, Frame(kFin | 0x8, ""));
  EXPECT_TRUE(empty.PeerClosed());
  // A close frame may have an empty body; 0 then says that no code was given.
  EXPECT_EQ(empty.PeerCloseCode(), 0);
}

struct Violation {
  // Ends up in the test's name, so it must be unique and made of letters, digits or underscores.
  const char* name;
  std::string raw;
  std::uint16_t code;
  // What the packet stream holds when the violation is found.
  std::string before = {};
};

class Violations : public ::testing::TestWithParam<Violation> {};

TEST_P(Violations, AreRefusedWithTheirCode) {
  const Violation& v = GetParam();
  for (std::size_t step : {0, 1}) {
    TWebSocketDecoder decoder(kMax, '\x07');
    const std::string stream = DecodeAll(decoder, v.raw, step);
    EXPECT_EQ(decoder.Failure(), v.code) << "step " << step;
    EXPECT_TRUE(decoder.Stopped());
    // A message cut short by the violation never becomes a packet.
    EXPECT_EQ(stream.find('\x07', v.before.size()), std::string::npos);
    EXPECT_EQ(stream.substr(0, v.before.size()), v.before);
  }
}

// 1002 is for broken framing, 1007 for payload that may not be passed on, 1009 for size. A ping of
// 126 bytes is one over the limit for control frames, and codes 1005, 1006 and 1015 may not be
// sent in a close frame. "\xEC\xB1" needs a third byte that "x" cannot be. An end byte is refused
// even in binary, since it would split one message into two packets.
INSTANTIATE_TEST_SUITE_P(
    Table, Violations,
    ::testing::Values(
        Violation{"Unmasked", Frame(kFin | 0x1, "hi", false), 1002},
        Violation{"ReservedBit1", Frame(kFin | 0x40 | 0x1, "hi"), 1002},
        Violation{"ReservedBit3", Frame(kFin | 0x10 | 0x1, "hi"), 1002},
        Violation{"Opcode3", Frame(kFin | 0x3, "hi"), 1002}, Violation{"OpcodeB", Frame(kFin | 0xB, ""), 1002},
        Violation{"FragmentedPing", Frame(0x9, "x"), 1002},
        Violation{"LongPing", Ping(std::string(126, 'p')), 1002},
        Violation{"ContinuationFirst", Frame(kFin | 0x0, "x"), 1002},
        Violation{"NewMessageInsideOne", Frame(0x1, "a") + Text("b"), 1002},
        Violation{"CloseOneByte", Frame(kFin | 0x8, "\x03"), 1002},
        Violation{"CloseCode999", Close(999), 1002}, Violation{"CloseCode1005", Close(1005), 1002},
        Violation{"CloseCode1006", Close(1006), 1002}, Violation{"CloseCode1015", Close(1015), 1002},
        Violation{"CloseCode5000", Close(5000), 1002},
        Violation{"CloseReasonNotUtf8", Close(1000, "\xff"), 1007},
        Violation{"TextNotUtf8", Text("ok\xC0\xAF"), 1007},
        Violation{"TextCutAcrossFragments", Frame(0x1, "\xEC\xB1") + Frame(kFin, "x"), 1007},
        Violation{"TextEndsMidCharacter", Frame(0x1, "a") + Frame(kFin, "\xEC"), 1007},
        Violation{"EndByteInText", Text("Text=a\x07" "b"), 1007},
        Violation{"EndByteInBinary", Text("fine") + Binary("\x07"), 1007, "fine\x07"},
        Violation{"TooBig", Binary(std::string(kMax + 1, 'b')), 1009}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

}  // namespace
