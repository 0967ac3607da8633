#pragma once

#include <string>

#include "net/PacketFramer.h"

// The chat port's framing: a stream of packets, each followed by one byte
// 0x07. A packet can hold any other byte, NUL included; an empty packet is
// valid (from a client it is a poll).
class TStreamFramer final : public TPacketFramer {
 public:
  static constexpr char kTerminator = '\x07';

  void AppendReceived(std::string_view data) override;
  bool ExtractPacket(std::string_view& packet) override;
  void PutBack() override;
  bool HasPacket() override;
  void DiscardTaken() override;
  std::string_view Buffered() const override { return std::string_view(buffer_).substr(taken_); }
  void ReleaseSpareMemory() override;
  std::size_t ScannedBytes() const override { return scannedTotal_; }

 private:
  // Finds the next terminator at or after taken_, looking only at bytes not
  // looked at before; npos when there is none yet.
  std::size_t FindEnd();

  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  std::string buffer_;
  std::size_t taken_ = 0;
  // Bytes up to here have been looked at; the first terminator at or after
  // taken_, when one was found, is at knownEnd_.
  std::size_t scanned_ = 0;
  std::size_t knownEnd_ = std::string::npos;
  std::size_t lastStart_ = 0;
  std::size_t scannedTotal_ = 0;
};
