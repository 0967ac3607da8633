/*
 * Maps the steps of a chat client onto Redis commands and Redis replies back onto events. The
 * sending methods only append bytes to the caller's buffer; Next takes one reply at a time off the
 * input and has Classify name it. The one piece of state that changes is whether the first PONG
 * has been seen, which Reset clears for a new connection.
 */
#include "RespCodec.h"

#include "ChatCodec.h"
#include "Resp.h"

namespace {

// A number is the reply to PUBLISH, hence Ack. Pushed messages arrive as an array in RESP2 and as
// a push in RESP3, so both types go on to the check of the first element.
Event Classify(const RespValue& value) {
  switch (value.type) {
    case ':':
      return {Event::Kind::Ack, value.text};
    case '-':
      return {Event::Kind::Error, value.text};
    case '+':
      return {value.text == "PONG" ? Event::Kind::AnswerEnd : Event::Kind::Other, value.text};
    case '*':
    case '>':
      break;
    default:
      return {Event::Kind::Other, {}};
  }
  const std::string_view head = value.count > 0 ? value.items[0] : std::string_view();
  // A pushed message has exactly three elements: the word, the channel and the payload. The
  // channel alone tells a notice from a chat message.
  if (head == "message" && value.count == 3)
    return {value.items[1] == kNoticeChannel ? Event::Kind::Notice : Event::Kind::Message, value.items[2]};
  // Redis confirms each channel by itself, so the notice channel brings a Joined of its own.
  if (head == "subscribe") return {Event::Kind::Joined, {}};
  if (head == "pong") return {Event::Kind::AnswerEnd, {}};  // PING while subscribed, RESP2
  return {Event::Kind::Other, {}};
}

}  // namespace

bool RespCodec::Next(std::string_view& in, Event& event) {
  RespValue value;
  std::size_t used = 0;
  switch (ParseResp(in, value, used)) {
    case RespParse::Incomplete:
      return false;
    case RespParse::Malformed:
      in = {};
      // Broken input has no known end from which to go on, so all that is left of it is dropped
      // and one Error is reported.
      event = {Event::Kind::Error, {}};
      return true;
    case RespParse::Done:
      break;
  }
  event = Classify(value);
  in.remove_prefix(used);
  // Hello sends a PING, so the first PONG is the answer to it and counts as the greeting; later
  // ones end a poll.
  if (!greeted_ && event.kind == Event::Kind::AnswerEnd) {
    greeted_ = true;
    event.kind = Event::Kind::Greeting;
  }
  return true;
}

void RespCodec::Hello(std::string& out) const { Poll(out); }

void RespCodec::Join(std::string& out, std::string_view, std::string_view channel) const {
  // In RESP3 a connection may go on to PUBLISH after it has subscribed, which RESP2 does not
  // allow. The reply to HELLO is a map and comes out as Other.
  if (resp3_) AppendCommand(out, {"HELLO", "3"});
  AppendCommand(out, {"SUBSCRIBE", channel});
}

void RespCodec::Announce(std::string& out, std::string_view user) const {
  // The same bytes as our UserIn notice, so both servers carry equal loads.
  std::string notice = "UserID=";
  notice += user;
  notice += "\r\nUserName=\r\nCode=UserIn\r\n";
  // Publishes before subscribing, so that a user does not hear its own notice, only those of users
  // who log in later.
  AppendCommand(out, {"PUBLISH", kNoticeChannel, notice});
  AppendCommand(out, {"SUBSCRIBE", kNoticeChannel});
}

void RespCodec::Broadcast(std::string& out, std::string_view channel, std::string_view message) const {
  AppendCommand(out, {"PUBLISH", channel, message});
}

void RespCodec::SendToUser(std::string& out, std::string_view user, std::string_view message) const {
  AppendCommand(out, {"PUBLISH", user, message});  // every user listens on a channel of its own name
}

void RespCodec::Poll(std::string& out) const { AppendCommand(out, {"PING"}); }

void RespCodec::Leave(std::string& out, std::string_view channel) const {
  AppendCommand(out, {"UNSUBSCRIBE", channel});
  AppendCommand(out, {"QUIT"});
}
