#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Codec.h"

// WebSocket as a client speaks it: an HTTP upgrade of GET /ws, then masked
// frames out and unmasked frames in, no extensions. On our server each
// message is one chat packet and an empty one is a poll; the peer only
// broadcasts, so a message is the payload alone, nothing is needed to join,
// and a ping stands for the poll.
class WsCodec final : public Codec {
 public:
  // A frame longer than this is taken for garbage rather than waited for.
  static constexpr std::uint64_t kMaxMessage = 16 << 20;
  // The key of the handshake's example, so that the answer can be checked
  // without hashing: every upgrade must answer it with kAccept.
  static constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  explicit WsCodec(Target target) : target_(target) {}

  bool Next(std::string_view& in, Event& event) override;
  void Reset() override;
  void Hello(std::string& out) const override;
  bool NeedsPoll() const override { return false; }

  void Join(std::string& out, std::string_view user, std::string_view channel) const override;
  void Announce(std::string& out, std::string_view user) const override;
  void Broadcast(std::string& out, std::string_view channel, std::string_view message) const override;
  void SendToUser(std::string& out, std::string_view user, std::string_view message) const override;
  void Poll(std::string& out) const override;
  void Leave(std::string& out, std::string_view channel) const override;

 private:
  bool Upgrade(std::string_view& in, Event& event);
  static bool Fail(std::string_view& in, Event& event);
  Event Classify(std::string_view message) const;

  const Target target_;
  bool upgraded_ = false;
  // The peer has no login: a join takes effect at once, and the next call
  // of Next reports it. Join is a request and so const, hence mutable.
  mutable bool joinTaken_ = false;
  // The pieces of a fragmented message so far, and its kind.
  std::string fragments_;
  bool fragmented_ = false;
};
