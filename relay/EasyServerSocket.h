#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/ServerSocket.h"
#include "loop/EventLoop.h"
#include "relay/BroadcastLog.h"
#include "relay/EasySocketInfo.h"
#include "relay/OutputDelivery.h"
#include "relay/RelayCounters.h"
#include "relay/Router.h"
#include "relay/SenderPacing.h"
#include "relay/ServerLimits.h"

class TStringList;

// The packet server: wraps the listeners, keeps one TEasySocketInfo record
// in the slot of every connection, cuts received bytes into packets, routes
// them, and raises its own events for the chat service.
//
// Input is served in slices: the packets one connection has sent, in
// order, up to and including its next poll. A poll is answered at the end
// of the turn, so that the answer carries what the turn queued; the packets
// behind it are served in the next turn, without waiting for more bytes. A
// connection that floods is paced: in debt to its allowance, or relaying to
// recipients whose queues are full, it is not read (TCP pushes back on the
// sender, nothing is lost) until it may go on.
class TEasyServerSocket {
 public:
  using SocketEvent = std::function<void(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                         TEasySocketInfo& SocketInfo)>;
  using PacketEvent = std::function<void(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                         TEasySocketInfo& SocketInfo, TStringList& Packet)>;

  // Makes the router, from the server whose connections it routes, the
  // limits it follows and the counters it counts into; without one, the
  // router of this process alone (TLocalRouter).
  using RouterFactory =
      std::function<std::unique_ptr<TRouter>(TServerSocket&, const TServerLimits&, TRelayCounters&)>;

  explicit TEasyServerSocket(EventLoop& loop, const TServerLimits& limits = {}, const RouterFactory& makeRouter = {});
  ~TEasyServerSocket();
  TEasyServerSocket(const TEasyServerSocket&) = delete;
  TEasyServerSocket& operator=(const TEasyServerSocket&) = delete;

  // Starts listening; ESocketError when the listener cannot be opened.
  void Open();
  // Closes every listener and every connection, newest first, without
  // disconnect events.
  void Close();
  bool Active() const { return FServerSocket->Active(); }
  int Port() const { return FServerSocket->Port(); }
  void SetPort(int port) { FServerSocket->SetPort(port); }
  int BoundPort() const { return FServerSocket->BoundPort(); }
  // How a listener's clients get what is queued for them (TDeliveryMode).
  using TDelivery = TDeliveryMode;
  // Another listener of the chat protocol whose users meet those of the
  // main one; open until Close. Its transports come from the factory
  // (plain TCP without one). Returns the listener's number, which its
  // connections carry (TCustomWinSocket::Listener).
  int AddListener(int port, TServerSocket::TransportFactory factory = nullptr, TDelivery delivery = TDelivery::Polled);
  // The local addresses every listener opened from now on listens on; none
  // is every IPv4 address.
  void SetBindAddresses(std::vector<std::string> addresses) { FServerSocket->SetBindAddresses(std::move(addresses)); }
  int ListenerPort(int listener) const { return FServerSocket->ListenerPort(listener); }
  // Which connections an open listener takes (TServerSocket::Admission).
  void SetAdmission(int listener, TServerSocket::Admission admission) {
    FServerSocket->SetAdmission(listener, std::move(admission));
  }

  int ClientCount() const { return FServerSocket->ActiveConnections(); }
  // EListError outside 0 .. ClientCount() - 1.
  TCustomWinSocket* Clients(int index) const { return FServerSocket->Connections(index); }
  // The record in a connection's slot, or nullptr once it was closed. (The
  // slot itself holds the record until the connection is freed, so that its
  // departure still finds it.)
  static TEasySocketInfo* InfoOf(const TCustomWinSocket& socket) {
    return socket.Closing() ? nullptr : static_cast<TEasySocketInfo*>(socket.Data());
  }

  // Routing: each appends Text and one 0x07 to the send queues of the
  // logged-in records it names. Nothing is sent until the recipient polls.
  void SendTo(TEasySocketInfo* Info, std::string_view Text) { FRouter->SendTo(Info, Text); }
  void SendToAll(std::string_view Text) { FRouter->SendToAll(Text); }
  void SendToOther(TEasySocketInfo* Except, std::string_view Text) { FRouter->SendToOther(Except, Text); }
  void SendToUser(std::string_view UserID, std::string_view Text) { FRouter->SendToUser(UserID, Text); }
  // The logged-in record with this user ID on the newest connection;
  // nullptr when there is none.
  TEasySocketInfo* FindUser(std::string_view UserID) const { return FRouter->FindUser(UserID); }
  TRouter& Router() { return *FRouter; }

  // Who is logged in on a record, changed so that the router follows. A
  // closing record is out of routing for good: it only keeps what it is
  // set to.
  void SetUserID(TEasySocketInfo& Info, std::string_view UserID);
  void SetLoggedIn(TEasySocketInfo& Info, bool LoggedIn);
  // Send the record's queue (TEasySocketInfo::Flush and AnswerPoll), and
  // tell the router.
  void Flush(TEasySocketInfo& Info);
  void AnswerPoll(TEasySocketInfo& Info);

  // From the packet being handled on, the connection's input waits, in
  // order, until EndAwait: for work the chat service does off the loop (a
  // password check). Other connections are served meanwhile. The waiting
  // connection is still read, up to the receive cap, so that its end is
  // seen: a peer that closes or resets meanwhile closes the connection.
  void Await(TEasySocketInfo& Info) { Info.Input.awaiting = true; }
  // Serves what waited, from the next turn.
  void EndAwait(TEasySocketInfo& Info);

  // With accounts, only a logged-in connection relays: what one that has
  // not logged in asks to relay is dropped, unanswered.
  void SetRelayNeedsLogin(bool needs) { FRelayNeedsLogin = needs; }

  // Unsent output past which a connection is neither read nor served until
  // it has drained: a client that keeps polling and reads no answer costs
  // no more than this.
  static constexpr std::size_t kHeldOutput = 64 * 1024;

  const TServerLimits& Limits() const { return FLimits; }
  // Takes effect for what comes next; queues already past a new cap stay.
  void SetLimits(const TServerLimits& limits);

  // Records logged in now.
  std::size_t LoggedInCount() const { return FRouter->Listeners(); }
  // Connections closed at once because maxClients were open.
  std::uint64_t RefusedConnections() const { return FServerSocket->Refused(); }
  // How often a sender was paused for being in debt to its allowance.
  std::uint64_t ThrottledPauses() const { return FCounters.throttledPauses; }
  const TRelayCounters& Counters() const { return FCounters; }
  // The listeners and their connections, for their counters.
  const TServerSocket& Sockets() const { return *FServerSocket; }

  const TBroadcastLog& Broadcasts() const { return FRouter->Broadcasts(); }

  SocketEvent OnClientConnected;
  SocketEvent OnClientDisconnected;
  // A newer login has taken the user ID of this logged-in record, which has
  // left the logged-in users and closes when the event returns.
  SocketEvent OnClientDisplaced;
  PacketEvent OnReceivePacket;

 private:
  void HandleClientConnect(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientClose(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientDisconnect(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientRead(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientError(TServerSocket& Sender, TCustomWinSocket& Socket, TErrorEvent ErrorEvent,
                         int& ErrorCode);
  void HandleClientRemoved(TServerSocket& Sender, TCustomWinSocket& Socket);
  void HandleClientDrained(TServerSocket& Sender, TCustomWinSocket& Socket);

  // One slice of a connection's input; a failure closes that connection
  // and goes no further.
  void Serve(TEasySocketInfo& Info);
  void ServeSlice(TEasySocketInfo& Info);
  enum class Next { Packet, Stop };
  Next HandlePacket(TEasySocketInfo& Info, std::string_view Packet);
  // Waiting for a verdict, the connection is read only so that its end is
  // seen: up to the receive cap, and past it a hang-up still closes it.
  void ReadWhileAwaiting(TEasySocketInfo& Info);
  // Serves the connection again in the next turn.
  void Resume(TEasySocketInfo& Info);
  void ServeResumed();

  TServerLimits FLimits;
  // Declared before the router, which counts into it.
  TRelayCounters FCounters;
  std::unique_ptr<TServerSocket> FServerSocket;
  // Declared before the records, whose queues run into its broadcast log.
  std::unique_ptr<TRouter> FRouter;
  std::uint64_t FConnectionsAccepted = 0;
  // The records that have not logged in, oldest first: the first that is
  // not waiting for a verdict makes room when the server is full. Declared
  // before the records, which leave it as they are destroyed.
  TEasySocketInfo::Strangers FStrangers;
  // The records to serve again in the next turn; a closing record leaves
  // it (TEasySocketInfo::LeaveWorkLists). Declared before the records,
  // which leave it as they are destroyed.
  TEasySocketInfo::ResumeList FResume;
  // The allowances, the holds and the pauses; declared before the records,
  // which leave its list of held senders as they are destroyed.
  std::unique_ptr<TSenderPacing> FPacing;
  // Polls answered and pushes made, at the end of each turn; declared
  // before the records, which leave its lists as they are destroyed.
  std::unique_ptr<TOutputDelivery> FDelivery;
  // Every record, in no order; each knows its place here.
  std::vector<std::unique_ptr<TEasySocketInfo>> FRecords;
  bool FRelayNeedsLogin = false;
  LoopTask FServeResumed;
};
