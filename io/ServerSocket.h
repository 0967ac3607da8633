#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/CustomWinSocket.h"
#include "io/UnlistedTransports.h"
#include "io/ListenSocket.h"
#include "io/SocketCounters.h"
#include "io/Transport.h"
#include "loop/EventLoop.h"

// The event-driven TCP server: its listeners and one connection list for
// all of them, oldest first.
//
// The lifetime rule: Close on a connection takes effect at once (the
// transport is closed, OnClientClose tells the owner so that it stops
// routing to it) and the connection goes on the list of departures. The
// departures are raised, OnClientDisconnect one after another in the order
// of their closes, from one place: the end of the turn (or RunDepartures).
// A departure that closes further connections lengthens the list instead
// of nesting. Only once the departures are done, at the end of the
// outermost batch, are the closed connections removed from the list and
// freed, OnClientRemoved first: no handler can hold one any more.
//
// Events of one connection arrive in this order: connect, reads, close,
// then at most one disconnect and the removal.
class TServerSocket {
 public:
  using NotifyEvent = std::function<void(TServerSocket& Sender, TCustomWinSocket& Socket)>;
  using ErrorEvent = std::function<void(TServerSocket& Sender, TCustomWinSocket& Socket,
                                        TErrorEvent ErrorEvent, int& ErrorCode)>;
  // Makes the transport for an accepted descriptor, which it owns from the
  // call on: one that throws has closed the descriptor.
  using TransportFactory = std::function<std::unique_ptr<TTransport>(int fd)>;
  // Whether a listener takes a connection from this peer now; one it does
  // not take is closed at once (TRefusal::Rate).
  using Admission = std::function<bool(const TPeerAddress& peer)>;

  explicit TServerSocket(EventLoop& loop);
  ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  int Port() const { return port_; }
  void SetPort(int port);
  // The main listener's transports; plain TCP without a factory.
  void SetTransportFactory(TransportFactory factory) { listeners_.front().factory = std::move(factory); }
  // The main listener, on Port.
  bool Active() const { return listeners_.front().sockets.front()->Active(); }
  // The local addresses every listener opened from now on listens on, one
  // socket each (IPv4 or IPv6 literals, "::" for both); none is every IPv4
  // address.
  void SetBindAddresses(std::vector<std::string> addresses) { bindAddresses_ = std::move(addresses); }
  // Opens the main listener (raising ESocketError on failure) or
  // deactivates: every listener closed, every connection closed, newest
  // first, without disconnect events.
  void SetActive(bool active);
  // The port the main listener is bound to (differs from Port() for port 0).
  int BoundPort() const { return ListenerPort(0); }
  // Opens a further listener whose connections join the same list; they
  // tell it by Listener(), 0 being the main one. ESocketError when it
  // cannot listen. Without a factory its connections are plain TCP.
  int AddListener(int port, TransportFactory factory = nullptr);
  // Sets the admission of a listener that is open.
  void SetAdmission(int listener, Admission admission) {
    listeners_.at(static_cast<std::size_t>(listener)).admission = std::move(admission);
  }
  int ListenerPort(int listener) const {
    const Listener& found = listeners_.at(static_cast<std::size_t>(listener));
    return found.sockets.front()->BoundPort();
  }

  int ActiveConnections() const { return static_cast<int>(connections_.size()); }
  // Transports in an opening or closing handshake: no connection (yet, or
  // any more).
  const TUnlistedTransports& Unlisted() const { return unlisted_; }
  // The connection at index; EListError outside the list.
  TCustomWinSocket* Connections(int index) const;
  // The whole list, oldest first, for scans that visit every connection.
  // It does not shrink during a turn.
  const std::vector<std::unique_ptr<TCustomWinSocket>>& ConnectionList() const { return connections_; }

  // Raises the departures waiting now, and those they cause, before it
  // returns; does nothing when called from inside one of them.
  void RunDepartures();

  // Bytes handed to a connection that its transport has not taken; a send
  // that would pass it closes the connection.
  std::size_t MaxUnsentOutput() const { return maxUnsentOutput_; }
  void SetMaxUnsentOutput(std::size_t bytes) { maxUnsentOutput_ = bytes; }
  // Connections (and transports in their opening handshake) at which a
  // newcomer takes the place of the oldest of them still in its opening
  // handshake or offered by EvictionCandidate, or is closed at once when
  // there is none; 0 for no limit but the descriptors.
  void SetMaxClients(std::size_t clients) { maxClients_ = clients; }
  // Connections and opening handshakes from one address (TPeerAddress's
  // ShareKey) beyond which a newcomer from it is closed at once; 0 for no
  // limit.
  void SetMaxClientsPerAddress(std::size_t clients) { maxPerAddress_ = clients; }
  // Connections and opening handshakes open now, and those from the peer's
  // address.
  std::size_t Live() const { return openConnections_ + unlisted_.Opening(); }
  std::size_t LiveFrom(const TPeerAddress& peer) const;
  // Connections closed at once, on every listener, for whatever reason.
  std::uint64_t Refused() const;
  const TSocketCounters& Counters() const { return counters_; }

  NotifyEvent OnClientConnect;
  NotifyEvent OnClientRead;
  // At Close, before it returns: the connection is gone for routing. A
  // handler must not send on other connections or close them here.
  NotifyEvent OnClientClose;
  NotifyEvent OnClientDisconnect;
  ErrorEvent OnClientError;
  // Just before a closed connection is freed.
  NotifyEvent OnClientRemoved;
  // The transport took the last of what a connection had kept unsent.
  NotifyEvent OnClientDrained;
  // At the connection limit: the open connection that may be closed to
  // make room for a newcomer (the oldest that never logged in), if any.
  std::function<TCustomWinSocket*(TServerSocket& Sender)> EvictionCandidate;
  // At the end of every turn, between the rounds of departures: the owner's
  // end-of-turn work (answers). It runs again while departures come of it.
  std::function<void(TServerSocket& Sender)> OnTurnEnd;

  EventLoop& Loop() { return loop_; }

 private:
  friend class TCustomWinSocket;

  // One listener: a socket per bind address, all on one port.
  struct Listener {
    std::vector<std::unique_ptr<TListenSocket>> sockets;
    TransportFactory factory;
    Admission admission;
  };

  // Opens the listener's sockets; on a failure none stays open.
  void OpenListener(int index, int port);
  std::unique_ptr<TListenSocket> MakeListenSocket(int listener);
  TSocketCounters::Listener& CountersOf(int listener);

  void Accept(int listener, int fd, const TPeerAddress& peer);
  void Refuse(int listener, int fd, const TPeerAddress& peer, TRefusal refusal);
  // Closes the oldest handshake or connection that may go; false when none may.
  bool MakeRoom();
  void Connect(std::unique_ptr<TTransport> transport, const TArrival& arrival);
  // A connection or an opening handshake from the peer is gone.
  void Left(const TPeerAddress& peer);
  // A closed connection's transport that ends in order.
  void FinishClosing(std::unique_ptr<TTransport> transport) { unlisted_.Finish(std::move(transport)); }
  void Deactivate();
  void ConnectionClosed(TCustomWinSocket& socket);
  // A transport holds decoded input that no readiness reports.
  void ReadAgain(TCustomWinSocket& socket);
  void ReadPending();
  void FinishTurn();
  void RemoveClosed();

  EventLoop& loop_;
  int port_ = 0;
  std::size_t maxUnsentOutput_ = 4u << 20;
  std::size_t maxClients_ = 0;
  std::size_t maxPerAddress_ = 0;
  std::size_t openConnections_ = 0;
  std::uint64_t accepts_ = 0;
  // Connections and opening handshakes by the ShareKey of their peers.
  std::unordered_map<std::string, std::size_t> fromAddress_;
  TSocketCounters counters_;
  std::vector<Listener> listeners_;
  std::vector<std::string> bindAddresses_;
  std::vector<std::unique_ptr<TCustomWinSocket>> connections_;
  TUnlistedTransports unlisted_;
  std::vector<TCustomWinSocket*> departures_;
  bool departing_ = false;
  bool removalDue_ = false;
  std::vector<TCustomWinSocket*> readAgain_;
  LoopTask readPending_;
  LoopHook turnEnd_;
};
