#pragma once

#include <cstddef>

#include "Codec.h"

// What a packet of ours is, by its lines: a relayed message, an OkLogin, a
// LoginFailed, a UserIn notice or something else.
Event::Kind ChatPacketKind(std::string_view packet);

// Our protocol: a 92-byte greeting, then packets of name=value lines each
// ended by 0x07; a poll answer ends with one extra 0x07.
class ChatCodec final : public Codec {
 public:
  static constexpr std::size_t kGreetingSize = 92;
  static constexpr char kTerminator = '\x07';

  bool Next(std::string_view& in, Event& event) override;
  void Reset() override { greeted_ = false; }
  void Hello(std::string&) const override {}
  bool NeedsPoll() const override { return true; }

  void Join(std::string& out, std::string_view user, std::string_view channel) const override;
  // A login that a server with an accounts file checks against user's hash.
  static void Login(std::string& out, std::string_view user, std::string_view password);
  void Announce(std::string& out, std::string_view user) const override;
  void Broadcast(std::string& out, std::string_view channel, std::string_view message) const override;
  void SendToUser(std::string& out, std::string_view user, std::string_view message) const override;
  void Poll(std::string& out) const override;
  void Leave(std::string& out, std::string_view channel) const override;

 private:
  bool greeted_ = false;
};
