#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// Cuts a connection's received bytes into packets: a stream of packets,
// each followed by one byte 0x07. A packet can hold any other byte, NUL
// included; an empty packet is valid (from a client it is a poll). Every
// transport hands on this stream, the WebSocket one turning each message
// into a packet. The framer owns the bytes received and not yet taken, and
// remembers how far it has looked for the end of the next packet, so that
// each byte is looked at once however the bytes trickle in.
class TStreamFramer {
 public:
  static constexpr char kTerminator = '\x07';
  // The most bytes the framer can hold, received and not yet taken: its
  // offsets are 32-bit. The receive cap keeps the buffer within it.
  static constexpr std::size_t kMostBytes = std::numeric_limits<std::uint32_t>::max();

  void AppendReceived(std::string_view data);
  // Takes the next complete packet; false, with packet empty, when none is
  // complete. packet views the framer's buffer and stays valid until the
  // next AppendReceived or DiscardTaken.
  bool ExtractPacket(std::string_view& packet);
  // Gives back the packet the last ExtractPacket took, for a caller that
  // cannot handle it yet; only before anything is appended or discarded.
  void PutBack();
  // Zeroes the bytes of the packet the last ExtractPacket took, which held
  // a secret (a login's password); its view then reads zeros.
  void WipeLastPacket();
  // Whether a complete packet is waiting.
  bool HasPacket();
  // Frees what ExtractPacket took, and the buffer's memory once it is empty.
  void DiscardTaken();
  // Received bytes not yet taken as packets.
  std::string_view Buffered() const { return std::string_view(buffer_).substr(taken_); }
  // Gives back memory the buffer holds beyond what it needs; like
  // DiscardTaken, it ends the life of the views ExtractPacket handed out.
  void ReleaseSpareMemory();
  // Every byte the framer has looked at to find the ends of packets.
  std::size_t ScannedBytes() const { return scannedTotal_; }

 private:
  // Finds the next terminator at or after taken_, looking only at bytes not
  // looked at before; kNone when there is none yet.
  std::uint32_t FindEnd();
  // Removes the taken bytes from the front of the buffer.
  void DropTaken();

  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  // Offsets into the buffer, which holds kMostBytes at most.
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
