/*
 * Runs a TWebSocketTransport over an in-memory wire and compares what it puts there with exact
 * bytes. The tests set wire_.input to the peer's bytes, wire_.room to what the socket will take
 * and wire_.ended when the peer leaves, then look at wire_.output. A connection goes through
 * Handshake, then Read and Write, then StartClosing and FinishClosing; Upgraded gives the frame
 * tests a transport with the handshake done. On the way out the end byte 0x07 divides the caller's
 * bytes into messages and is not sent itself. Reading can also cause output, as pings and close
 * frames are answered from there.
 */
#include "web/WebSocketTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "io/SendPiece.h"
#include "tests/chat/WebWire.h"
#include "tests/web/ClientFrames.h"
#include "tests/web/MemoryTransport.h"

namespace {

using namespace ClientFrames;
using namespace std::string_literals;

// The accept value expected in FramesSentWithTheRequestAreKept is computed from this key, so the
// two have to change together.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: chat.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class WebSocketTransportTest : public ::testing::Test {
 protected:
  WebSocketTransportTest() {
    site_.resources.push_back({.path = "/", .contentType = "text/html; charset=utf-8", .body = "<p>chat</p>", .page = true});
  }

  // Replacing transport_ destroys the transport before it, so a reference from an earlier call is
  // dead after this one. The wire is left as it is; a test that starts over resets it first. The
  // 1000 is the cap on a received message.
  TWebSocketTransport& Make() {
    transport_ = std::make_unique<TWebSocketTransport>(std::make_unique<TMemoryTransport>(wire_), site_, 1000);
    return *transport_;
  }
  // An upgraded transport with the 101 answer taken off the wire.
  TWebSocketTransport& Upgraded() {
    TWebSocketTransport& transport = Make();
    wire_.input = kUpgrade;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a reference.
    EXPECT_EQ(transport.Handshake(), THandshake::Ready);
    EXPECT_TRUE(wire_.output.starts_with("HTTP/1.1 101 "));
    wire_.output.clear();
    return transport;
  }
  std::string ReadAll(TWebSocketTransport& transport) {
    std::string stream;
    char buffer[256];
    for (;;) {
      const TIoResult result = transport.Read(buffer);
      if (result.status != TIoResult::Status::Done) break;
      stream.append(buffer, result.bytes);
      // A read that yields no bytes does not prove the end: it may have consumed only a ping or
      // part of a frame. The loop stops when neither the transport nor the wire has anything left.
      if (result.bytes == 0 && !transport.HasBufferedInput() && wire_.input.empty()) break;
    }
    return stream;
  }
  // Returns how many bytes of text were taken, end bytes included, which can be fewer than were
  // offered.
  std::size_t WriteText(TWebSocketTransport& transport, std::string_view text) {
    const TSendPiece piece{text, nullptr};
    return transport.Write({&piece, 1}, 0).bytes;
  }

  TWebSite site_;
  TMemoryTransport::Wire wire_;
  std::unique_ptr<TWebSocketTransport> transport_;
};

TEST_F(WebSocketTransportTest, FramesSentWithTheRequestAreKept) {
  TWebSocketTransport& transport = Make();
  wire_.input = kUpgrade + Text("Code=Login\r\nUserID=ann") + Text("");
  ASSERT_EQ(transport.Handshake(), THandshake::Ready);
  EXPECT_EQ(wire_.output,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The handshake has already pulled the frames off the wire. A caller that waited for the socket
  // to become readable could wait forever, so it has to be told of them here.
  EXPECT_TRUE(transport.HasBufferedInput());
  EXPECT_EQ(ReadAll(transport), "Code=Login\r\nUserID=ann\x07\x07");
}

TEST_F(WebSocketTransportTest, AHeadArrivingByteByByteIsAnsweredOnce) {
  TWebSocketTransport& transport = Make();
  // Stops one byte short: until the last newline of the blank line arrives the head is incomplete.
  for (std::size_t i = 0; i + 1 < kUpgrade.size(); ++i) {
    wire_.input += kUpgrade[i];
    ASSERT_EQ(transport.Handshake(), THandshake::Waiting) << i;
  }
  wire_.input += kUpgrade.back();
  EXPECT_EQ(transport.Handshake(), THandshake::Ready);
  EXPECT_TRUE(wire_.output.starts_with("HTTP/1.1 101 "));
}

TEST_F(WebSocketTransportTest, AFileRequestIsAnsweredAndEnds) {
  TWebSocketTransport& transport = Make();
  wire_.input = "GET / HTTP/1.1\r\nHost: chat.test\r\n\r\n";
  // Less than the status line alone, so Handshake reports Finished while most of the answer is
  // still unsent.
  wire_.room = 10;
  EXPECT_EQ(transport.Handshake(), THandshake::Finished);
  // The answer is written as the socket takes it, then the transport ends.
  EXPECT_TRUE(transport.StartClosing(TCloseCause::Normal));
  wire_.room = static_cast<std::size_t>(-1);
  EXPECT_TRUE(transport.FinishClosing());
  EXPECT_TRUE(wire_.output.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(wire_.output.ends_with("\r\n\r\n<p>chat</p>"));
}

TEST_F(WebSocketTransportTest, HeadsTooLargeOrBrokenAreRefused) {
  TWebSocketTransport& large = Make();
  // No blank line ends this head, so the refusal has to come from its size alone.
  wire_.input = "GET / HTTP/1.1\r\nHost: chat.test\r\nX-Pad: " + std::string(9000, 'a');
  EXPECT_EQ(large.Handshake(), THandshake::Finished);
  EXPECT_TRUE(wire_.output.starts_with("HTTP/1.1 431 "));

  wire_ = {};
  TWebSocketTransport& broken = Make();
  wire_.input = "GET  / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(broken.Handshake(), THandshake::Finished);
  EXPECT_TRUE(wire_.output.starts_with("HTTP/1.1 400 "));

  // A peer that leaves before its head is complete gets nothing.
  wire_ = {};
  TWebSocketTransport& gone = Make();
  wire_.input = "GET / HT";
  wire_.ended = true;
  // The first call takes the 8 bytes that arrived; only the second meets the end of the input.
  EXPECT_EQ(gone.Handshake(), THandshake::Waiting);
  EXPECT_EQ(gone.Handshake(), THandshake::Finished);
  EXPECT_FALSE(gone.StartClosing(TCloseCause::Normal));
  EXPECT_EQ(wire_.output, "");
}

TEST_F(WebSocketTransportTest, EveryPacketGoesOutAsOneMessage) {
  TWebSocketTransport& transport = Upgraded();
  // A poll answer: two packets, the second not UTF-8, then the poll's own
  // end byte, which is an empty message.
  const std::string text = "Code=UserIn\r\n\x07" "Text=\xff\r\n\x07\x07"s;
  EXPECT_EQ(WriteText(transport, text), text.size());
  // The kind is chosen for each packet: 0x81, text, when it is UTF-8 and 0x82, binary, when it is
  // not. 0x0D is the 13 bytes of "Code=UserIn\r\n". The literal is split after it because the C
  // that follows is a hex digit and would join the escape.
  EXPECT_EQ(wire_.output, "\x81\x0D" "Code=UserIn\r\n" "\x82\x08" "Text=\xff\r\n" "\x81\x00"s);
}

TEST_F(WebSocketTransportTest, MessagesSpanPiecesAndLengthsTakeTheirForms) {
  TWebSocketTransport& transport = Upgraded();
  const std::string big(300, 'b');
  const std::string huge(70000, 'h');
  const std::string first = "Text=\xEC\xB1";  // a character cut between pieces
  const std::string second = "\x84\x07" + big + "\x07" + huge + "\x07";
  const TSendPiece pieces[] = {{first, nullptr}, {second, nullptr}};
  EXPECT_EQ(transport.Write(pieces, 0).bytes, first.size() + second.size());
  // The character cut between the pieces still counts as UTF-8, so the first message is text, 7 +
  // 1 = 8 bytes long. 300 is 0x012C and takes the 16-bit form after 0x7E; 70000 is 0x11170, over
  // 65535, and takes the 64-bit form after 0x7F.
  EXPECT_EQ(wire_.output, "\x81\x08Text=\xEC\xB1\x84"s + "\x81\x7E\x01\x2C"s + big + "\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70"s + huge);
}

// However little the socket takes at a time, the peer reads the same
// frames, and the caller is told only of whole packets taken.
TEST_F(WebSocketTransportTest, PartialWritesKeepFramesWhole) {
  std::string packets;
  // Payloads grow from 17 to 290 bytes, so both the short length form and the 16-bit one, needed
  // from 126 on, get cut by partial writes.
  for (int i = 0; i < 40; ++i) packets += "SendTo=All\r\nText=" + std::string(static_cast<std::size_t>(i * 7), 'x') + "\x07";
  TWebSocketTransport& reference = Upgraded();
  // One write frames a bounded number of packets; the caller comes back.
  for (std::size_t at = 0; at < packets.size();) at += WriteText(reference, std::string_view(packets).substr(at));
  const std::string expected = wire_.output;

  std::mt19937 random(7);
  wire_ = {};
  TWebSocketTransport& transport = Upgraded();
  std::size_t taken = 0;
  // A packet can be reported as taken while part of its frame is still unsent, so the loop also
  // runs until nothing is pending. By then the piece is empty and Write only flushes.
  while (taken < packets.size() || transport.HasPendingOutput()) {
    // Can be 0: a socket that takes nothing must neither fail the write nor lose bytes.
    wire_.room = random() % 50;
    const TSendPiece piece{std::string_view(packets).substr(taken), nullptr};
    const TIoResult result = transport.Write({&piece, 1}, 0);
    ASSERT_NE(result.status, TIoResult::Status::Failed);
    taken += result.bytes;
    ASSERT_TRUE(taken == packets.size() || packets[taken - 1] == '\x07' || result.bytes == 0);
  }
  EXPECT_EQ(wire_.output, expected);
}

// A packet of more pieces than one write gathers, as a big broadcast is in
// the log's chunks: it goes out whole however little the socket takes at a
// time, as one message, text only when all of it is UTF-8, and a ping that
// comes meanwhile is answered between its frames.
struct WidePacketCase {
  const char* name;
  std::string last;  // the packet's last piece, before its end byte
  std::uint8_t opcode;
};

// Google Test finds this through the argument's namespace, so it has to stay beside the type.
// Without it a failure would show the case as raw bytes.
void PrintTo(const WidePacketCase& c, std::ostream* os) { *os << c.name; }

// The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class WidePacket : public WebSocketTransportTest, public testing::WithParamInterface<WidePacketCase> {};

TEST_P(WidePacket, GoesOutAsOneMessage) {
  TWebSocketTransport& transport = Upgraded();
  std::vector<std::string> chunks;
  std::string packet;
  for (int i = 0; i < 300; ++i) {
    // A character cut between chunks.
    chunks.push_back("Text=" + std::string(static_cast<std::size_t>(i % 7) * 100, 'w') + "\xEC");
    chunks.push_back("\xB1\x84");
  }
  // The last piece closes the wide packet and holds a whole second one, so the message boundary
  // falls inside a piece. The wide packet is about 92,000 bytes; the cap of 1000 is for received
  // messages and does not limit it.
  chunks.push_back(GetParam().last + "\x07" "Code=After\r\n\x07");
  std::vector<TSendPiece> pieces;
  std::size_t total = 0;
  // The pieces point into the strings, so they are made only after chunks has stopped growing; a
  // reallocation would leave them dangling.
  for (const std::string& chunk : chunks) {
    pieces.push_back({chunk, nullptr});
    total += chunk.size();
    packet += chunk;
  }
  // Keeps the first message's payload alone, without its end byte and the packet after it.
  packet.erase(packet.find('\x07'));

  std::mt19937 random(11);
  std::size_t taken = 0;
  bool pinged = false;
  while (taken < total || transport.HasPendingOutput()) {
    // At least 1, so that the check below may demand progress from every write.
    wire_.room = 1 + random() % 20000;
    // The caller comes back with what it was not told was taken.
    std::span<const TSendPiece> rest(pieces);
    // Turns the total taken into a first piece and an offset within it. The first pieces are 6, 2
    // and 106 bytes long: with 10 taken, the first two are dropped and skip ends as 2 in the
    // third.
    std::size_t skip = taken;
    while (!rest.empty() && skip >= rest.front().bytes.size()) {
      skip -= rest.front().bytes.size();
      rest = rest.subspan(1);
    }
    const std::size_t before = wire_.output.size();
    const TIoResult result = transport.Write(rest, skip);
    ASSERT_NE(result.status, TIoResult::Status::Failed);
    // Room to write and something to write: something goes.
    ASSERT_GT(wire_.output.size(), before) << "a write took nothing at " << taken << " of " << total;
    taken += result.bytes;
    // Waits until some of the input has been taken, so the ping arrives when output is already
    // under way.
    if (!pinged && taken > 0) {
      wire_.input = Ping("mid");
      ReadAll(transport);
      pinged = true;
    }
  }
  EXPECT_EQ(taken, total);

  webwire::Reassembly peer;
  std::size_t pongs = 0;
  std::string_view output = wire_.output;
  while (const std::optional<webwire::Frame> frame = webwire::FirstFrame(output)) {
    ASSERT_TRUE(peer.Add(*frame)) << "a frame out of order";
    if (frame->opcode == webwire::kPong && frame->payload == "mid") ++pongs;
    output.remove_prefix(frame->size);
  }
  // Leftover bytes would mean a frame cut short or garbage between frames.
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(pongs, 1u);
  ASSERT_EQ(peer.messages.size(), 2u);
  // The opcode stands in the first frame, yet in the second case the byte that is not UTF-8 comes
  // in the packet's last piece. The whole packet has to be examined before its first frame goes
  // out.
  EXPECT_EQ(peer.messages[0].opcode, GetParam().opcode);
  EXPECT_GT(peer.messages[0].frames, 1u);
  // EXPECT_TRUE with the sizes, as EXPECT_EQ would print both payloads in full on a failure.
  EXPECT_TRUE(peer.messages[0].payload == packet) << peer.messages[0].payload.size() << " bytes of " << packet.size();
  EXPECT_EQ(peer.messages[1].opcode, webwire::kText);
  EXPECT_EQ(peer.messages[1].payload, "Code=After\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, WidePacket,
                         testing::Values(WidePacketCase{"Utf8", "Text=end\r\n", webwire::kText},
                                         WidePacketCase{"NotUtf8AtItsEnd", "Text=\xFF\r\n", webwire::kBinary}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTransportTest, PingsAreAnsweredBetweenFrames) {
  TWebSocketTransport& transport = Upgraded();
  wire_.room = 5;
  WriteText(transport, "Text=hello\x07");  // the socket takes part of the frame
  wire_.input = Ping("p1") + Ping("p2");
  ReadAll(transport);
  EXPECT_TRUE(transport.HasPendingOutput());
  wire_.room = static_cast<std::size_t>(-1);
  transport.Write({}, 0);
  EXPECT_FALSE(transport.HasPendingOutput());
  // The frame is 12 bytes and was cut at 5, so its rest must go first; a pong in between would be
  // read as payload. Only the later ping is answered, with 0x8A and its payload "p2".
  EXPECT_EQ(wire_.output, "\x81\x0AText=hello\x8A\x02p2"s);
}

TEST_F(WebSocketTransportTest, ThePeersCloseIsAnsweredAndEndsTheConnection) {
  TWebSocketTransport& transport = Upgraded();
  wire_.input = Text("last") + Close(1000, "bye");
  EXPECT_EQ(ReadAll(transport), "last\x07");
  // 0x03E8 is 1000: the answer repeats the peer's code but not its reason.
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xE8"s);
  char buffer[16];
  EXPECT_EQ(transport.Read(buffer).status, TIoResult::Status::Ended);
  EXPECT_EQ(transport.EndCause(), std::nullopt) << "the peer's own close";
  // Both close frames have crossed: nothing to wait for.
  EXPECT_FALSE(transport.StartClosing(TCloseCause::PeerClosed));
  // Nothing is written after a close frame.
  EXPECT_EQ(WriteText(transport, "late\x07"), 5u);
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xE8"s);
}

TEST_F(WebSocketTransportTest, AViolationIsAnsweredWithItsCode) {
  TWebSocketTransport& transport = Upgraded();
  wire_.input = Text("ok") + Frame(kFin | 0x1, "unmasked", false);
  EXPECT_EQ(ReadAll(transport), "ok\x07");
  // 0x03EA is 1002. The message before the violation was still delivered.
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xEA"s);
  char buffer[16];
  EXPECT_EQ(transport.Read(buffer).status, TIoResult::Status::Ended);
  EXPECT_EQ(transport.EndCause(), TCloseCause::ProtocolError) << "not the peer's close";
}

TEST_F(WebSocketTransportTest, AMessageOverTheCapEndsAsTheCap) {
  TWebSocketTransport& transport = Upgraded();
  // One byte over the cap of 1000; the answer below carries 0x03F1, which is 1009.
  wire_.input = Text(std::string(1001, 'x'));
  EXPECT_EQ(ReadAll(transport), "");
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xF1"s);
  char buffer[16];
  EXPECT_EQ(transport.Read(buffer).status, TIoResult::Status::Ended);
  EXPECT_EQ(transport.EndCause(), TCloseCause::ReceiveCap);
}

TEST_F(WebSocketTransportTest, ACloseFrameCutShortIsFinishedByTheNextWrite) {
  TWebSocketTransport& transport = Upgraded();
  // The close frame is 4 bytes, so its last byte has to wait for the next write.
  wire_.room = 3;
  wire_.input = Frame(kFin | 0x3, "");
  ReadAll(transport);
  EXPECT_TRUE(transport.HasPendingOutput());
  wire_.room = static_cast<std::size_t>(-1);
  EXPECT_EQ(transport.Write({}, 0).status, TIoResult::Status::Done);
  EXPECT_FALSE(transport.HasPendingOutput());
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xEA"s);
}

TEST_F(WebSocketTransportTest, TheServersCloseWaitsForThePeers) {
  TWebSocketTransport& transport = Upgraded();
  EXPECT_TRUE(transport.StartClosing(TCloseCause::QueueCap));
  // 0x03F0 is 1008, the code for QueueCap. StartClosing returned true because the peer's close
  // frame is still to come, and FinishClosing stays false until it does.
  EXPECT_EQ(wire_.output, "\x88\x02\x03\xF0"s);
  EXPECT_FALSE(transport.FinishClosing());
  // Messages still in flight from the peer are passed over.
  wire_.input = Text("in flight");
  EXPECT_FALSE(transport.FinishClosing());
  wire_.input = Close(1008);
  EXPECT_TRUE(transport.FinishClosing());
}

TEST_F(WebSocketTransportTest, APeerThatGoesAwayIsNotWaitedFor) {
  TWebSocketTransport& transport = Upgraded();
  wire_.ended = true;
  char buffer[16];
  EXPECT_EQ(transport.Read(buffer).status, TIoResult::Status::Ended);
  // The input ended without a close frame, so none can arrive and there is nothing to wait for.
  EXPECT_FALSE(transport.StartClosing(TCloseCause::PeerClosed));
}

struct CauseCase {
  TCloseCause cause;
  std::uint16_t code;
};

TEST(WebSocketCloseCodes, FollowTheCause) {
  // Causes may share a code: going idle closes as normally as Normal does, and three of the limits
  // give 1008. ReceiveCap differs with 1009, the same code the decoder gives for a message too
  // big.
  const CauseCase cases[] = {{TCloseCause::Normal, 1000},     {TCloseCause::Idle, 1000},
                             {TCloseCause::ReceiveCap, 1009}, {TCloseCause::QueueCap, 1008},
                             {TCloseCause::OutputCap, 1008},  {TCloseCause::Flooding, 1008},
                             {TCloseCause::ProtocolError, 1002}, {TCloseCause::ServerError, 1011},
                             {TCloseCause::ClusterLost, 1012}, {TCloseCause::Shutdown, 1001}};
  for (const CauseCase& c : cases) EXPECT_EQ(TWebSocketTransport::CloseCodeFor(c.cause), c.code);
}

}  // namespace
