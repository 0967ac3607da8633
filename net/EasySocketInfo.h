#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TCustomWinSocket;

// What the server knows of one connection: when data last arrived, the
// packets queued for it, the bytes not yet cut into packets, and who is
// logged in on it. Its operations carry the packet framing: every packet in
// either direction is followed by one byte 0x07.
class TEasySocketInfo {
 public:
  explicit TEasySocketInfo(TCustomWinSocket* socket);

  void Touch();
  // Closes the connection after 30000 ms or more of silence; leaves it alone
  // while the tick lies below LastTime (the counter wrapped since).
  void CheckIdle();
  void AppendReceived(std::string_view data);
  // Takes the bytes before the first 0x07 and the 0x07 itself from the front
  // of RecvBuffer; false, with Packet empty, when no 0x07 is there. Packet
  // views the buffer and stays valid until the next AppendReceived or
  // DiscardTaken.
  bool ExtractPacket(std::string_view& packet);
  // Frees what ExtractPacket took, and the buffer's memory once it is empty.
  void DiscardTaken();
  // Received bytes not yet taken as packets.
  std::string_view RecvBuffer() const {
    return std::string_view(FRecvBuffer).substr(FRecvTaken);
  }
  void QueueText(std::string_view text);
  // Hands the whole queue to one send and empties it, keeping its memory for
  // what is queued next. The record may be detached (a failed send closes
  // the connection) when this returns.
  void Flush();
  // The answer to a poll: the whole queue and then one more 0x07, handed to
  // one send, as Flush does with the queue alone.
  void AnswerPoll();
  // Gives back the memory of an empty queue.
  void ReleaseSpareMemory();
  std::string UserText() const;

  std::uint32_t LastTime;
  TCustomWinSocket* const Socket;
  std::string SendBuffer;
  std::string UserID;
  std::string UserName;
  bool LoggedIn = false;

  static constexpr char kTerminator = '\x07';
  static constexpr std::uint32_t kIdleMs = 30000;

 private:
  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  std::string FRecvBuffer;
  std::size_t FRecvTaken = 0;
};
