// The WebSocket codec decides what ws-fanout and ws-idle count: a frame cut
// wrongly or a message taken for the wrong kind would skew every figure of
// both servers alike and go unnoticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "WsCodec.h"

namespace {

using K = Event::Kind;

// The accept value answers the fixed key that HandshakeAsksForVersion13WithTheFixedKey expects.
// Its header name is in lower case and two spaces precede the value, so every test that starts
// from this head also needs the codec to match names in any case and to trim the value.
const std::string kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

// A frame as a server sends it: unmasked, the length in its shortest form.
std::string ServerFrame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::size_t length = payload.size();
  // Up to 125 the length fits the second byte itself. 300 becomes 7e 01 2c, and 70000 becomes 7f
  // followed by the eight bytes 00 00 00 00 00 01 11 70, high byte first.
  if (length < 126) {
    frame += static_cast<char>(length);
  } else if (length <= 0xffff) {
    frame += '\x7e';
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xff);
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift & 0xff);
  }
  return frame + std::string(payload);
}

std::string Text(std::string_view payload) { return ServerFrame(0x81, payload); }

struct ClientFrame {
  int opcode = -1;
  std::string payload;
};

// Takes one client frame off the front of bytes, checking that it is final
// and masked with a key that changes something.
ClientFrame TakeClientFrame(std::string_view& bytes) {
  ClientFrame frame;
  EXPECT_GE(bytes.size(), 6u);
  // EXPECT_GE records a failure but goes on, so this return keeps the reads below inside bytes.
  // Six is the smallest masked frame: two header bytes, four of key and no payload.
  if (bytes.size() < 6) return frame;
  // char may be signed. Without the cast a byte from 0x80 up would be sign-extended and spoil the
  // length put together below.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  // The mask takes in the three reserved bits as well as FIN, so a frame with an extension bit set
  // fails here too.
  EXPECT_EQ(byte(0) & 0xf0, 0x80) << "FIN alone";
  EXPECT_EQ(byte(1) & 0x80, 0x80) << "masked";
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length >= 126) {
    const std::size_t digits = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = length << 8 | byte(at + i);
    at += digits;
  }
  const std::string_view key = bytes.substr(at, 4);
  // The 4 is passed because a view made from the literal alone would end at its first null and be
  // empty.
  EXPECT_NE(key, std::string_view("\0\0\0\0", 4));
  at += 4;
  EXPECT_GE(bytes.size(), at + length);
  frame.opcode = byte(0) & 0x0f;
  frame.payload.assign(bytes.substr(at, static_cast<std::size_t>(length)));
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  // Moving the caller's view past this frame lets repeated calls walk through several frames; an
  // empty view afterwards shows that nothing else was written.
  bytes.remove_prefix(at + static_cast<std::size_t>(length));
  return frame;
}

// Owns its text, because Decode changes the pending buffer between pieces.
struct Decoded {
  K kind;
  std::string text;
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Decoded& d) {
  return out << static_cast<int>(d.kind) << ":" << d.text;
}

// Feeds bytes in pieces of the given size, keeping what was not decoded, as
// the client does.
std::vector<Decoded> Decode(WsCodec& codec, std::string_view bytes, std::size_t piece) {
  std::vector<Decoded> events;
  std::string pending;
  // piece must not be zero, or the loop would never advance. The last piece may be shorter, as
  // substr stops at the end.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pending.append(bytes.substr(at, piece));
    std::string_view rest = pending;
    Event event;
    while (codec.Next(rest, event)) events.push_back({event.kind, std::string(event.text)});
    // Next shortens rest from the front, so the difference in size is what it took: with 10 bytes
    // pending and 3 left, 7 go. This must follow the inner loop, since rest views pending.
    pending.erase(0, pending.size() - rest.size());
  }
  EXPECT_TRUE(pending.empty()) << "left undecoded: " << pending.size() << " bytes";
  return events;
}

TEST(WsCodec, HandshakeAsksForVersion13WithTheFixedKey) {
  WsCodec codec(Target::Ours);
  std::string out;
  codec.Hello(out);
  EXPECT_TRUE(out.starts_with("GET /ws HTTP/1.1\r\n"));
  EXPECT_NE(out.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
}

TEST(WsCodec, OurPacketsAreToldApartAfterTheUpgrade) {
  WsCodec codec(Target::Ours);
  const std::string relayed = "SendTo=All\r\nFrom=3\r\nTs=5\r\nBody=x\r\n";
  const std::string bytes = kUpgraded + Text("UserID=w1\r\nUserName=\r\nCode=OkLogin\r\n") +
                            Text("UserID=w2\r\nUserName=\r\nCode=UserIn\r\n") + Text(relayed) + Text("");
  const std::vector<Decoded> expected = {
      {K::Greeting, ""},
      {K::Joined, "UserID=w1\r\nUserName=\r\nCode=OkLogin\r\n"},
      {K::Notice, "UserID=w2\r\nUserName=\r\nCode=UserIn\r\n"},
      {K::Message, relayed},
      {K::AnswerEnd, ""},
  };
  EXPECT_EQ(Decode(codec, bytes, bytes.size()), expected);
  // Reset must make the codec expect an upgrade again, as the same bytes start with one. The
  // second pass then cuts every header and line between any two bytes.
  codec.Reset();
  EXPECT_EQ(Decode(codec, bytes, 1), expected);
}

TEST(WsCodec, AnUpgradeWithoutTheRightAnswerIsAnError) {
  // The three heads fail in different ways: a status other than 101, an accept value wrong in its
  // first letter only, and no accept header at all.
  for (const std::string& head : {
           std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
           std::string("HTTP/1.1 101 Switching Protocols\r\n"
                       "Sec-WebSocket-Accept: x3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
           std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
       }) {
    WsCodec codec(Target::Ours);
    std::string_view bytes = head;
    Event event;
    ASSERT_TRUE(codec.Next(bytes, event));
    EXPECT_EQ(event.kind, K::Error) << head;
  }
}

TEST(WsCodec, LongLengthsAndFragmentsWithAPingBetween) {
  WsCodec codec(Target::Peer);
  const std::string medium(300, 'm');
  const std::string large(70000, 'l');
  // The ping arrives between the fragments 0x01, 0x00 and 0x80, so it is expected before the
  // message, which is complete only with the final fragment. The pong at the end counts as the end
  // of an answer.
  const std::string bytes = kUpgraded + Text(medium) + ServerFrame(0x82, large) + ServerFrame(0x01, "From=1") +
                            ServerFrame(0x89, "p") + ServerFrame(0x00, "\r\nTs=2") + ServerFrame(0x80, "\r\n") +
                            ServerFrame(0x8a, "");
  const std::vector<Decoded> expected = {
      {K::Greeting, ""}, {K::Message, medium}, {K::Message, large},
      {K::Other, "p"},   {K::Message, "From=1\r\nTs=2\r\n"}, {K::AnswerEnd, ""},
  };
  EXPECT_EQ(Decode(codec, bytes, bytes.size()), expected);
  codec.Reset();
  // Seven bytes are fewer than the ten of the large frame's header, so that header never arrives
  // in one piece.
  EXPECT_EQ(Decode(codec, bytes, 7), expected);
}

TEST(WsCodec, ThePeerJoinsAtOnceAndPollsWithAPing) {
  WsCodec codec(Target::Peer);
  std::string_view bytes = kUpgraded;
  Event event;
  ASSERT_TRUE(codec.Next(bytes, event));
  EXPECT_EQ(event.kind, K::Greeting);
  // Joined must not be reported before Join is called. Join then writes nothing, yet the next call
  // to Next yields the event without new bytes, and just once.
  EXPECT_FALSE(codec.Next(bytes, event));
  std::string out;
  codec.Join(out, "w1", "fan");
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(codec.Next(bytes, event));
  EXPECT_EQ(event.kind, K::Joined);
  EXPECT_FALSE(codec.Next(bytes, event));

  codec.Broadcast(out, "fan", "From=0\r\n");
  codec.Poll(out);
  std::string_view sent = out;
  const ClientFrame message = TakeClientFrame(sent);
  EXPECT_EQ(message.opcode, 1);
  EXPECT_EQ(message.payload, "From=0\r\n");
  const ClientFrame ping = TakeClientFrame(sent);
  EXPECT_EQ(ping.opcode, 9);
  EXPECT_EQ(ping.payload, "");
  EXPECT_TRUE(sent.empty());
}

TEST(WsCodec, OurRequestsAreMaskedChatPackets) {
  WsCodec codec(Target::Ours);
  const std::string body(200, 'b');
  const std::string huge(70000, 'h');
  std::string out;
  codec.Join(out, "w1", "fan");
  codec.Broadcast(out, "fan", body);
  codec.Broadcast(out, "fan", huge);
  codec.Poll(out);
  std::string_view sent = out;
  // With the 12 bytes of the SendTo line the bodies come to 212 and 70012 bytes, which covers both
  // extended length forms. A poll is an empty text frame.
  const std::vector<std::string> expected = {"Code=Login\r\nUserID=w1\r\n", "SendTo=All\r\n" + body,
                                             "SendTo=All\r\n" + huge, ""};
  for (const std::string& payload : expected) {
    const ClientFrame frame = TakeClientFrame(sent);
    EXPECT_EQ(frame.opcode, 1);
    EXPECT_EQ(frame.payload, payload);
  }
  EXPECT_TRUE(sent.empty());
}

TEST(WsCodec, FramesNoServerMaySendAreErrors) {
  // The first literal is split so that the hex escape does not swallow the key's letters. The last
  // frame is a bare header announcing 0x7f000000 bytes, so it has to be refused by its length,
  // without waiting for a payload.
  const std::vector<std::string> frames = {
      std::string("\x81\x82") + "abcd" + "xy",  // masked
      ServerFrame(0xc1, "x"),                   // an extension bit
      ServerFrame(0x80, "x"),                   // a continuation of nothing
      ServerFrame(0x88, "\x03\xe8"),            // the server closes
      ServerFrame(0x09, "x"),                   // a fragmented ping
      ServerFrame(0x83, "x"),                   // an opcode of no meaning
      std::string("\x82\x7f\x00\x00\x00\x00\x7f\x00\x00\x00", 10),  // a length past any message
  };
  for (const std::string& frame : frames) {
    WsCodec codec(Target::Peer);
    const std::string bytes = kUpgraded + frame;
    std::string_view rest = bytes;
    Event event;
    ASSERT_TRUE(codec.Next(rest, event));
    // The greeting has to come first, so that the error below can be due only to the frame.
    ASSERT_EQ(event.kind, K::Greeting);
    ASSERT_TRUE(codec.Next(rest, event));
    EXPECT_EQ(event.kind, K::Error) << static_cast<int>(static_cast<std::uint8_t>(frame[0]));
  }
}

}  // namespace
