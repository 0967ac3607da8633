#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/BroadcastLog.h"
#include "net/EasySocketInfo.h"
#include "net/UserIndex.h"
#include "platform/EventLoop.h"
#include "platform/ServerSocket.h"

class TStringList;

// The packet server: wraps the listener, keeps one TEasySocketInfo record in
// the slot of every connection, cuts received bytes into packets and routes
// them, and raises its own events for the chat service.
class TEasyServerSocket {
 public:
  using SocketEvent = std::function<void(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                         TEasySocketInfo& SocketInfo)>;
  using PacketEvent = std::function<void(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                         TEasySocketInfo& SocketInfo, TStringList& Packet)>;

  explicit TEasyServerSocket(EventLoop& loop);
  ~TEasyServerSocket();
  TEasyServerSocket(const TEasyServerSocket&) = delete;
  TEasyServerSocket& operator=(const TEasyServerSocket&) = delete;

  // Starts listening; ESocketError when the listener cannot be opened.
  void Open();
  // Closes every connection, newest first, without disconnect events.
  void Close();
  bool Active() const { return FServerSocket->Active(); }
  int Port() const { return FServerSocket->Port(); }
  void SetPort(int port) { FServerSocket->SetPort(port); }
  int BoundPort() const { return FServerSocket->BoundPort(); }

  int ClientCount() const { return FServerSocket->ActiveConnections(); }
  // EListError outside 0 .. ClientCount() - 1.
  TCustomWinSocket* Clients(int index) const { return FServerSocket->Connections(index); }
  // The record in a connection's slot, or nullptr once it was detached.
  static TEasySocketInfo* InfoOf(const TCustomWinSocket& socket) {
    return static_cast<TEasySocketInfo*>(socket.Data());
  }

  // Routing: each appends Text and one 0x07 to the send queues of the
  // logged-in records it names. Nothing is sent until the recipient polls.
  // A broadcast is appended once, to the broadcast log that every logged-in
  // record's queue continues into; the queues come out as if it had been
  // appended to each of them, walking down the connection list.
  void SendTo(TEasySocketInfo* Info, std::string_view Text);
  void SendToAll(std::string_view Text);
  void SendToOther(TEasySocketInfo* Except, std::string_view Text);
  void SendToUser(std::string_view UserID, std::string_view Text);
  // The logged-in record with this user ID on the newest connection, the
  // first a walk down the connection list would meet; nullptr when there is
  // none. One lookup in the user index.
  TEasySocketInfo* FindUser(std::string_view UserID) const;

  // Drops the broadcasts every record has taken and gives back the memory
  // the broadcast log does not use.
  void ReleaseSpareMemory();
  const TBroadcastLog& Broadcasts() const { return FBroadcasts; }

  SocketEvent OnClientConnected;
  SocketEvent OnClientDisconnected;
  PacketEvent OnReceivePacket;

 private:
  void HandleClientConnect(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientDisconnect(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientRead(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientError(TServerSocket& Sender, TCustomWinSocket& Socket, TErrorEvent ErrorEvent,
                         int& ErrorCode);
  // One received packet: a poll is answered with the queue and one more
  // 0x07 at the end of the readiness batch; anything else is parsed, routed
  // by its SendTo value and raised. False when the loop over the received
  // packets must stop.
  bool HandlePacket(TCustomWinSocket& Socket, TEasySocketInfo& Info, std::string_view Packet);
  // Empties the slot and keeps the record alive until the event is over,
  // since handlers further up the call chain may still hold it.
  TEasySocketInfo* Detach(TCustomWinSocket& socket);
  // What a walk over the listening records finds: the greatest queue reach
  // of all and of all but one, and the oldest position still to be taken.
  struct ListenerScan {
    std::int64_t reach = TBroadcastLog::kNoReach;
    std::int64_t reachOfOthers = TBroadcastLog::kNoReach;
    TBroadcastLog::Position oldest;
  };
  ListenerScan ScanListeners(const TEasySocketInfo* except) const;
  void DropTakenBroadcasts();
  // The broadcast as one append per recipient, for one that closes a queue
  // at its cap: the closes and what their events queue come in walk order.
  void QueueForEachListener(const TEasySocketInfo* Except, std::string_view Text);
  // Polls are answered once the batch of ready connections is handled, so
  // that an answer carries what the batch's other packets queued, as the
  // write of a coalescing server does.
  void AnswerDuePolls();

  std::unique_ptr<TServerSocket> FServerSocket;
  // Declared before the records, which leave them as they are destroyed.
  TUserIndex FUsers;
  TBroadcastLog FBroadcasts;
  std::uint64_t FConnectionsAccepted = 0;
  std::unordered_map<const TCustomWinSocket*, std::unique_ptr<TEasySocketInfo>> FRecords;
  std::vector<std::unique_ptr<TEasySocketInfo>> FDetached;
  std::vector<TEasySocketInfo*> FPollsDue;
  std::vector<TEasySocketInfo*> FAnswering;
  bool FAnsweringPolls = false;
  LoopHook FRelease;
  LoopHook FAnswer;
};
