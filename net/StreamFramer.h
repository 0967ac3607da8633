#pragma once

#include <cstdint>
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
  // looked at before; kNone when there is none yet.
  std::uint32_t FindEnd();
  // Removes the taken bytes from the front of the buffer.
  void DropTaken();

  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  // Offsets into the buffer, which the receive cap keeps far below 4 GiB.
  using Offset = std::uint32_t;
  static constexpr Offset kNone = ~Offset{0};

  std::string buffer_;
  Offset taken_ = 0;
  // Bytes up to here have been looked at; the first terminator at or after
  // taken_, when one was found, is at knownEnd_.
  Offset scanned_ = 0;
  Offset knownEnd_ = kNone;
  Offset lastStart_ = 0;
  std::uint64_t scannedTotal_ = 0;
};
