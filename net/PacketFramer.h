#pragma once

#include <cstddef>
#include <string_view>

// Cuts a connection's received bytes into packets. It owns the bytes
// received and not yet taken, and remembers how far it has looked for the
// end of the next packet, so that each byte is looked at once however the
// bytes trickle in. The 0x07 stream is one framing; others (messages of a
// framed protocol) take its place for other listeners.
class TPacketFramer {
 public:
  virtual ~TPacketFramer() = default;

  virtual void AppendReceived(std::string_view data) = 0;
  // Takes the next complete packet; false, with packet empty, when none is
  // complete. packet views the framer's buffer and stays valid until the
  // next AppendReceived or DiscardTaken.
  virtual bool ExtractPacket(std::string_view& packet) = 0;
  // Gives back the packet the last ExtractPacket took, for a caller that
  // cannot handle it yet; only before anything is appended or discarded.
  virtual void PutBack() = 0;
  // Whether a complete packet is waiting.
  virtual bool HasPacket() = 0;
  // Frees what ExtractPacket took, and the buffer's memory once it is empty.
  virtual void DiscardTaken() = 0;
  // Received bytes not yet taken as packets.
  virtual std::string_view Buffered() const = 0;
  // Gives back memory the buffer holds beyond what it needs; like
  // DiscardTaken, it ends the life of the views ExtractPacket handed out.
  virtual void ReleaseSpareMemory() = 0;
  // Every byte the framer has looked at to find the ends of packets.
  virtual std::size_t ScannedBytes() const = 0;
};
