/*
 * Writes a chat client's requests and cuts the server's byte stream into events. The stream must
 * open with a greeting of fixed size; after it, each packet runs to a terminator and is sorted by
 * its text. The writers only append to the caller's buffer, so several requests can leave in one
 * flush.
 */
#include "ChatCodec.h"

Event::Kind ChatPacketKind(std::string_view packet) {
  // Relayed messages keep the SendTo line they were sent with; the server's
  // own notices never carry one.
  if (packet.starts_with("SendTo=")) return Event::Kind::Message;
  // The CR LF in the pattern pins the end of the value: Code=UserInfo would not pass for
  // Code=UserIn.
  if (packet.find("Code=OkLogin\r\n") != std::string_view::npos) return Event::Kind::Joined;
  if (packet.find("Code=LoginFailed\r\n") != std::string_view::npos) return Event::Kind::Refused;
  if (packet.find("Code=UserIn\r\n") != std::string_view::npos) return Event::Kind::Notice;
  return Event::Kind::Other;
}

bool ChatCodec::Next(std::string_view& in, Event& event) {
  if (!greeted_) {
    // False leaves the input untouched, so the caller can retry once more bytes have arrived.
    if (in.size() < kGreetingSize) return false;
    // The greeting is a document ended by LF and NUL, not a packet.
    const bool wellFormed = in[kGreetingSize - 2] == '\n' && in[kGreetingSize - 1] == '\0';
    in.remove_prefix(kGreetingSize);
    greeted_ = true;
    event = {wellFormed ? Event::Kind::Greeting : Event::Kind::Error, {}};
    return true;
  }
  const auto end = in.find(kTerminator);
  if (end == std::string_view::npos) return false;
  const std::string_view packet = in.substr(0, end);
  in.remove_prefix(end + 1);
  // A terminator at position 0 gives an empty packet, which ends a poll's answer.
  event = {packet.empty() ? Event::Kind::AnswerEnd : ChatPacketKind(packet), packet};
  return true;
}

void ChatCodec::Join(std::string& out, std::string_view user, std::string_view) const {
  out += "Code=Login\r\nUserID=";
  out += user;
  out += "\r\n";
  out += kTerminator;
}

void ChatCodec::Login(std::string& out, std::string_view user, std::string_view password) {
  out += "Code=Login\r\nUserID=";
  out += user;
  out += "\r\nPassword=";
  out += password;
  out += "\r\n";
  out += kTerminator;
}

void ChatCodec::Announce(std::string& out, std::string_view user) const { Join(out, user, {}); }

// The message is appended verbatim, so it must end its own lines and hold no terminator, which
// would split the packet.
void ChatCodec::Broadcast(std::string& out, std::string_view, std::string_view message) const {
  out += "SendTo=Other\r\n";
  out += message;
  out += kTerminator;
}

void ChatCodec::SendToUser(std::string& out, std::string_view user, std::string_view message) const {
  out += "SendTo=UserID\r\nSendTo.UserID=";
  out += user;
  out += "\r\n";
  out += message;
  out += kTerminator;
}

void ChatCodec::Poll(std::string& out) const { out += kTerminator; }

void ChatCodec::Leave(std::string& out, std::string_view) const {
  out += "Code=Logout\r\n";
  out += kTerminator;
}
