#pragma once

#include "Codec.h"

// Redis pub/sub over RESP: SUBSCRIBE to join, PUBLISH to speak, pushed
// messages to listen, PING for a round trip.
class RespCodec final : public Codec {
 public:
  explicit RespCodec(bool resp3) : resp3_(resp3) {}

  bool Next(std::string_view& in, Event& event) override;
  void Reset() override { greeted_ = false; }
  void Hello(std::string& out) const override;
  bool NeedsPoll() const override { return false; }

  void Join(std::string& out, std::string_view user, std::string_view channel) const override;
  void Announce(std::string& out, std::string_view user) const override;
  void Broadcast(std::string& out, std::string_view channel, std::string_view message) const override;
  void SendToUser(std::string& out, std::string_view user, std::string_view message) const override;
  void Poll(std::string& out) const override;
  void Leave(std::string& out, std::string_view channel) const override;

 private:
  bool resp3_;
  bool greeted_ = false;
};
