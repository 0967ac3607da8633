#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The chat protocol's bytes as a client sees them, for tests that compare
// what the server sends byte for byte. In string literals the terminator
// 0x07 is written \a: a \x07 escape would swallow a hex letter after it.
namespace chatwire {

inline constexpr char kEnd = '\x07';
inline const std::string kPoll(1, kEnd);

// Lines joined with CR LF after each, then the terminator.
inline std::string Packet(std::initializer_list<std::string_view> lines) {
  std::string packet;
  for (std::string_view line : lines) {
    packet += line;
    packet += "\r\n";
  }
  packet += kEnd;
  return packet;
}

inline std::string Login(std::string_view userID) {
  return Packet({"Code=Login", "UserID=" + std::string(userID)});
}

// The notices about one user as queued, terminator included; their literal
// bytes are pinned down once, in the notice wire tests.
inline std::string OkLogin(std::string_view id) {
  return "UserID=" + std::string(id) + "\r\nUserName=\r\nCode=OkLogin\r\n\a";
}
inline std::string UserIn(std::string_view id) {
  return "UserID=" + std::string(id) + "\r\nUserName=\r\nCode=UserIn\r\n\a";
}
// Without a user ID the notice has no UserID line at all.
inline std::string UserOut(std::string_view id) {
  return id.empty() ? "Code=UserOut\r\n\a" : "Code=UserOut\r\nUserID=" + std::string(id) + "\r\n\a";
}

// The length of the first poll answer at the front of bytes, the closing
// empty packet included; nothing while it is incomplete. The server queues
// no empty packet of its own, so the first empty one closes the answer.
inline std::optional<std::size_t> PollAnswerLength(std::string_view bytes) {
  if (!bytes.empty() && bytes.front() == kEnd) return 1;
  const std::size_t pair = bytes.find("\x07\x07");
  if (pair == std::string_view::npos) return std::nullopt;
  return pair + 2;
}

}  // namespace chatwire
