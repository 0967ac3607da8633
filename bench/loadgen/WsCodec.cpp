/*
 * Turns requests into masked client frames appended to the caller's buffer, and received bytes
 * into one event per call of Next. Next first hands bytes to Upgrade until the HTTP answer is
 * complete, and from then on parses frames, joining fragments before Classify names the message.
 * It returns false when it needs more bytes, leaving an incomplete frame in the caller's view, and
 * true with an event otherwise; broken input becomes an Error event. The target chosen at
 * construction decides both the wording of requests and the meaning of messages. Reset must come
 * before the object serves another connection.
 */
#include "WsCodec.h"

#include <array>
#include <initializer_list>
#include <stdexcept>

#include "ChatCodec.h"

namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xa;
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kMasked = 0x80;
// The key keeps a proxy's cache from being poisoned by a page that picks
// its own bytes; on loopback any key costs a server the same, so one fixed
// key will do, and a zero one would not test the unmasking.
constexpr std::array<char, 4> kMask = {'\x37', '\xfa', '\x21', '\x3d'};
// An upgrade answer longer than this is not one.
constexpr std::size_t kMaxHead = 8192;

std::uint8_t Byte(std::string_view in, std::size_t at) { return static_cast<std::uint8_t>(in[at]); }

// Header names compare without regard to case. Folding just A to Z by hand keeps the result
// independent of the locale.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of a header of an HTTP head whose every line ends with CR LF.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // Starts behind the status line. The head must contain a CR LF, since a failed find plus 2 would
  // wrap round to 1.
  for (std::size_t start = head.find("\r\n") + 2; start < head.size();) {
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    // A line without a colon is passed over, and the first header of that name wins.
    if (colon == std::string_view::npos || !SameIgnoringCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  // A missing header reads like an empty one; neither can equal kAccept.
  return {};
}

// One client frame, FIN set, its payload the pieces one after another.
void AppendFrame(std::string& out, std::uint8_t opcode, std::initializer_list<std::string_view> pieces) {
  // The length goes out ahead of the payload, so the pieces are summed first.
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  out += static_cast<char>(kFin | opcode);
  // The shortest length form that fits: 5 bytes give the single byte 0x85, while 300 bytes give
  // 0xfe, then 0x01 0x2c, high byte first.
  if (length < 126) {
    out += static_cast<char>(kMasked | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(kMasked | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(kMasked | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xff);
  }
  out.append(kMask.data(), kMask.size());
  // Masking counts from the first payload byte, not from the start of out, which may already hold
  // earlier requests.
  const std::size_t start = out.size();
  for (std::string_view piece : pieces) out += piece;
  for (std::size_t i = 0; i < length; ++i) out[start + i] ^= kMask[i % kMask.size()];
}

}  // namespace

// Without clearing upgraded_, the next connection's HTTP answer would be read as a frame: its 'H'
// is 0x48, which has a reserved bit set, so it would end as an Error.
void WsCodec::Reset() {
  upgraded_ = false;
  joinTaken_ = false;
  fragments_.clear();
  fragmented_ = false;
}

// Returns true because an Error is an event to deliver; callers can therefore return its result
// directly. Emptying the view keeps a decoding loop from reading on in bytes whose frame
// boundaries are lost.
bool WsCodec::Fail(std::string_view& in, Event& event) {
  in = {};
  event = {Event::Kind::Error, {}};
  return true;
}

bool WsCodec::Upgrade(std::string_view& in, Event& event) {
  const std::size_t end = in.find("\r\n\r\n");
  // Without the blank line this yields false, meaning wait, until 8192 bytes have gathered; then
  // Fail makes it an Error.
  if (end == std::string_view::npos) return in.size() >= kMaxHead && Fail(in, event);
  // Keeps the CR LF of the last header, which HeaderValue relies on, and leaves out the blank
  // line. Bytes behind the head stay in the view, as frames may arrive together with the answer.
  const std::string_view head = in.substr(0, end + 2);
  in.remove_prefix(end + 4);
  upgraded_ = true;
  const bool accepted = head.starts_with("HTTP/1.1 101 ") && HeaderValue(head, "Sec-WebSocket-Accept") == kAccept;
  event = {accepted ? Event::Kind::Greeting : Event::Kind::Error, {}};
  return true;
}

bool WsCodec::Next(std::string_view& in, Event& event) {
  if (!upgraded_) return Upgrade(in, event);
  // Reports the peer's join without consuming input, so it works on an empty view too. It waits
  // behind the upgrade, so Greeting precedes Joined.
  if (joinTaken_) {
    joinTaken_ = false;
    event = {Event::Kind::Joined, {}};
    return true;
  }
  for (;;) {
    if (in.size() < 2) return false;
    const std::uint8_t first = Byte(in, 0);
    const std::uint8_t second = Byte(in, 1);
    // No extension was agreed on, and servers never mask.
    if ((first & 0x70) != 0 || (second & kMasked) != 0) return Fail(in, event);
    const bool fin = (first & kFin) != 0;
    const std::uint8_t opcode = first & 0x0f;
    std::uint64_t length = second & 0x7f;
    // The 7-bit length doubles as a marker: 126 announces two more length bytes, 127 eight more.
    const std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (in.size() < header) return false;
    if (header > 2) {
      length = 0;
      // Big-endian: bytes 0x01 0x00 after a 126 give 256.
      for (std::size_t i = 2; i < header; ++i) length = length << 8 | Byte(in, i);
    }
    // Checked before waiting for the payload, so that an absurd length fails at once instead of
    // stalling the connection.
    if (length > kMaxMessage) return Fail(in, event);
    // Subtracting is safe from wrapping because the header is known to be there.
    if (in.size() - header < length) return false;
    const std::string_view payload = in.substr(header, static_cast<std::size_t>(length));
    in.remove_prefix(header + static_cast<std::size_t>(length));

    // Control frames are handled ahead of the fragment rules, since they may come between the
    // pieces of a message; fragments_ and fragmented_ stay as they are.
    if (opcode >= kClose) {
      // A close from the server ends the connection as a reset would.
      if (!fin || length > 125 || opcode == kClose) return Fail(in, event);
      event = {opcode == kPong ? Event::Kind::AnswerEnd : Event::Kind::Other, payload};
      return true;
    }
    if (opcode == kContinuation) {
      if (!fragmented_) return Fail(in, event);
      fragments_.append(payload);
      if (!fin) continue;
      fragmented_ = false;
      // The event's text views fragments_, so it holds until the next fragmented message begins or
      // Reset is called. An unfragmented message views the caller's bytes instead.
      event = Classify(fragments_);
      return true;
    }
    // Opcodes 3 to 7 are reserved, and a new message may not begin before the fragmented one has
    // ended.
    if ((opcode != kText && opcode != kBinary) || fragmented_) return Fail(in, event);
    if (!fin) {
      fragments_.assign(payload);
      fragmented_ = true;
      continue;
    }
    event = Classify(payload);
    return true;
  }
}

// The peer's messages are bare payloads with no header to inspect, so even an empty one counts as
// a Message; its polls end with a pong instead.
Event WsCodec::Classify(std::string_view message) const {
  if (target_ == Target::Peer) return {Event::Kind::Message, message};
  return {message.empty() ? Event::Kind::AnswerEnd : ChatPacketKind(message), message};
}

void WsCodec::Hello(std::string& out) const {
  out += "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  out += kKey;
  out += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// For the peer nothing is appended to out; the flag alone makes Next report Joined.
void WsCodec::Join(std::string& out, std::string_view user, std::string_view) const {
  if (target_ == Target::Peer)
    joinTaken_ = true;
  else
    AppendFrame(out, kText, {"Code=Login\r\nUserID=", user, "\r\n"});
}

void WsCodec::Announce(std::string& out, std::string_view user) const { Join(out, user, {}); }

void WsCodec::Broadcast(std::string& out, std::string_view, std::string_view message) const {
  if (target_ == Target::Peer)
    AppendFrame(out, kText, {message});
  else
    AppendFrame(out, kText, {"SendTo=All\r\n", message});
}

// Throws before touching out, so requests already gathered there stay whole.
void WsCodec::SendToUser(std::string& out, std::string_view user, std::string_view message) const {
  if (target_ == Target::Peer) throw std::logic_error("the WebSocket peer only broadcasts");
  AppendFrame(out, kText, {"SendTo=UserID\r\nSendTo.UserID=", user, "\r\n", message});
}

// Our server's empty text frame should be answered by an empty message, the peer's ping by a pong;
// Next turns either into AnswerEnd.
void WsCodec::Poll(std::string& out) const { AppendFrame(out, target_ == Target::Peer ? kPing : kText, {}); }

void WsCodec::Leave(std::string& out, std::string_view) const {
  if (target_ == Target::Peer)
    AppendFrame(out, kClose, {"\x03\xe8"});  // 1000, a normal close
  else
    AppendFrame(out, kText, {"Code=Logout\r\n"});
}
