#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TCustomWinSocket;
class TUserIndex;

// What the server knows of one connection: when data last arrived, the
// packets queued for it, the bytes not yet cut into packets, and who is
// logged in on it. Its operations carry the packet framing: every packet in
// either direction is followed by one byte 0x07.
class TEasySocketInfo {
 public:
  // A record of the packet server is listed in its user index while logged
  // in; ConnectionOrder grows with every connection the server accepts.
  explicit TEasySocketInfo(TCustomWinSocket* socket, TUserIndex* users = nullptr,
                           std::uint64_t connectionOrder = 0);
  ~TEasySocketInfo();
  TEasySocketInfo(const TEasySocketInfo&) = delete;
  TEasySocketInfo& operator=(const TEasySocketInfo&) = delete;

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

  // Who is logged in here. Both change through these setters, so that the
  // server's user index follows every change.
  const std::string& UserID() const { return FUserID; }
  void SetUserID(std::string_view userID);
  bool LoggedIn() const { return FLoggedIn; }
  void SetLoggedIn(bool loggedIn);
  // Takes the record out of its user index for good: its connection is gone.
  void LeaveUserIndex();

  std::uint32_t LastTime;
  TCustomWinSocket* const Socket;
  const std::uint64_t ConnectionOrder;
  std::string SendBuffer;
  std::string UserName;

  static constexpr char kTerminator = '\x07';
  static constexpr std::uint32_t kIdleMs = 30000;

 private:
  // Taken packets stay at the front until the next append or discard, so
  // that cutting many packets from one read costs no more than one pass.
  std::string FRecvBuffer;
  std::size_t FRecvTaken = 0;
  std::string FUserID;
  bool FLoggedIn = false;
  TUserIndex* FUsers;
};
