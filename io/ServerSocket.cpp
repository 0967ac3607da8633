/*
 * Takes accepted descriptors through admission, handshake and connection to removal, and keeps the
 * counts that the limits are tested against. Accept refuses a newcomer or hands its transport to
 * unlisted_, which calls back into Connect when the opening is over, or into Left when it fails. A
 * close only updates the counts and queues a departure; FinishTurn raises the queue and then frees
 * the closed connections. The lists of departures and pending reads hold plain pointers into
 * connections_, so they must be emptied of a connection before it is freed.
 */
#include "io/ServerSocket.h"

#include <unistd.h>

#include <algorithm>

#include "base/Log.h"
#include "base/ScopedFlag.h"
#include "io/SocketError.h"
#include "io/TcpTransport.h"

TServerSocket::TServerSocket(EventLoop& loop)
    : loop_(loop),
      unlisted_(
          loop,
          [this](std::unique_ptr<TTransport> transport, const TArrival& arrival) {
            Connect(std::move(transport), arrival);
          },
          [this](const TArrival& arrival) { Left(arrival.peer); }),
      readPending_(loop, [this] { ReadPending(); }), turnEnd_(loop.AtEndOfTurn([this] { FinishTurn(); })) {
  // The main listener's first socket is made with the server, so that
  // opening it later needs no descriptor but the socket's own.
  listeners_.push_back({{}, nullptr, nullptr});
  listeners_.front().sockets.push_back(MakeListenSocket(0));
}

// The callbacks capture the listener's index and not a reference, since adding a listener may move
// the elements of listeners_.
std::unique_ptr<TListenSocket> TServerSocket::MakeListenSocket(int listener) {
  return std::make_unique<TListenSocket>(
      loop_, [this, listener](int fd, const TPeerAddress& peer) { Accept(listener, fd, peer); },
      [this, listener] { ++CountersOf(listener).acceptPauses; });
}

// Grows the table on first use, so the reference holds only until a call for a higher index.
// Deactivate leaves the table alone: a listener added later at the same index goes on counting in
// the same entry.
TSocketCounters::Listener& TServerSocket::CountersOf(int listener) {
  const auto index = static_cast<std::size_t>(listener);
  if (index >= counters_.listeners.size()) counters_.listeners.resize(index + 1);
  return counters_.listeners[index];
}

std::uint64_t TServerSocket::Refused() const {
  std::uint64_t refused = 0;
  for (const TSocketCounters::Listener& listener : counters_.listeners)
    for (const std::uint64_t count : listener.refused) refused += count;
  return refused;
}

std::size_t TServerSocket::LiveFrom(const TPeerAddress& peer) const {
  const auto found = fromAddress_.find(peer.ShareKey());
  return found == fromAddress_.end() ? 0 : found->second;
}

void TServerSocket::Left(const TPeerAddress& peer) {
  const auto found = fromAddress_.find(peer.ShareKey());
  // After Deactivate has emptied the map there may be no entry; passing over it keeps a count from
  // wrapping below 0.
  if (found == fromAddress_.end()) return;
  // Entries at 0 are dropped, so the map grows with the addresses connected now and not with those
  // ever seen.
  if (--found->second == 0) fromAddress_.erase(found);
}

// OnClientRemoved is still raised for the connections left, so whatever that handler uses must
// outlive the server.
TServerSocket::~TServerSocket() { Deactivate(); }

// Setting the port it already has is accepted even while active; another one raises ESocketError
// until the main listener is closed.
void TServerSocket::SetPort(int port) {
  if (port == port_) return;
  if (Active()) throw ESocketError(kCantChangeWhileActive);
  port_ = port;
}

void TServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (active)
    OpenListener(0, port_);
  else
    Deactivate();
}

int TServerSocket::AddListener(int port, TransportFactory factory) {
  const int index = static_cast<int>(listeners_.size());
  // The entry goes in before the sockets open, because OpenListener finds it by index. On failure
  // it is taken off again, and the next listener gets the same index.
  listeners_.push_back({{}, std::move(factory), nullptr});
  try {
    OpenListener(index, port);
  } catch (...) {
    listeners_.pop_back();
    throw;
  }
  return index;
}

void TServerSocket::OpenListener(int index, int port) {
  const std::vector<std::string> every{std::string()};
  const std::vector<std::string>& addresses = bindAddresses_.empty() ? every : bindAddresses_;
  std::vector<std::unique_ptr<TListenSocket>>& sockets = listeners_[static_cast<std::size_t>(index)].sockets;
  try {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // The main listener already has its first socket, a further one has none, and missing ones
      // are made here. With port 0 and two addresses, the kernel picks a port for the first, say
      // 40000, and the second is then opened on 40000 as well.
      if (i == sockets.size()) sockets.push_back(MakeListenSocket(index));
      // The addresses share the port the first was given.
      sockets[i]->Open(i == 0 ? port : sockets.front()->BoundPort(), addresses[i]);
    }
  } catch (...) {
    for (auto& socket : sockets) socket->Close();
    throw;
  }
}

void TServerSocket::Deactivate() {
  // Both lists point at connections about to be freed, so they are emptied first. Departures still
  // waiting here are dropped without their OnClientDisconnect.
  departures_.clear();
  readAgain_.clear();
  while (!connections_.empty()) {
    // Connections closed earlier were counted by ConnectionClosed, so just those still connected
    // are counted as shut down.
    if (connections_.back()->Connected()) ++counters_.closes[static_cast<std::size_t>(TCloseCause::Shutdown)];
    connections_.back()->Release();
    if (OnClientRemoved) OnClientRemoved(*this, *connections_.back());
    connections_.pop_back();
  }
  removalDue_ = false;
  openConnections_ = 0;
  fromAddress_.clear();
  unlisted_.CloseAll();
  for (auto& listener : listeners_)
    for (auto& socket : listener.sockets) socket->Close();
  // Listeners beyond the main one belong to this opening only, and so do
  // the main one's sockets beyond its first.
  listeners_.resize(1);
  // One socket has to stay, since Active and ListenerPort read the front one without looking
  // whether it exists.
  listeners_.front().sockets.resize(1);
}

void TServerSocket::Accept(int listener, int fd, const TPeerAddress& peer) {
  // A refused connection gets nothing, not even a greeting, and costs the
  // others nothing but the accept.
  const Admission& admission = listeners_[static_cast<std::size_t>(listener)].admission;
  // A listener without an admission takes any peer. Refuse closes the descriptor, which no
  // transport owns yet.
  if (admission && !admission(peer)) return Refuse(listener, fd, peer, TRefusal::Rate);
  if (maxPerAddress_ > 0 && LiveFrom(peer) >= maxPerAddress_) return Refuse(listener, fd, peer, TRefusal::AddressShare);
  // Tested last, because MakeRoom closes somebody: a newcomer refused for its rate or its address
  // must not cost another its place.
  if (maxClients_ > 0 && Live() >= maxClients_ && !MakeRoom()) return Refuse(listener, fd, peer, TRefusal::MaxClients);
  // A factory owns the descriptor from the call on, and has closed it if it
  // throws: closing the number again could close another's descriptor.
  const TransportFactory& factory = listeners_[static_cast<std::size_t>(listener)].factory;
  std::unique_ptr<TTransport> transport;
  if (factory) {
    transport = factory(fd);
  } else {
    try {
      transport = std::make_unique<TTcpTransport>(fd);
    } catch (...) {
      close(fd);  // no transport was made to own it
      throw;
    }
  }
  ++CountersOf(listener).accepted;
  // Counted from the accept on, so unfinished handshakes use up an address's share too. Left takes
  // it back, once, when the handshake fails or the connection closes.
  ++fromAddress_[peer.ShareKey()];
  // The arrival's order starts at 1 and rises with each transport made; MakeRoom tells the older
  // by the lower number.
  unlisted_.Open(std::move(transport), {listener, peer, ++accepts_});
}

void TServerSocket::Refuse(int listener, int fd, const TPeerAddress& peer, TRefusal refusal) {
  close(fd);
  ++CountersOf(listener).refused[static_cast<std::size_t>(refusal)];
  // A flood of refusals is held back by the log; those it drops cost no text.
  Log::Write(Log::Level::Warn, "refused", [&] {
    std::string why;
    switch (refusal) {
      case TRefusal::MaxClients:
        why = std::to_string(maxClients_) + " connections already, the most it takes, none of them one to drop";
        break;
      case TRefusal::AddressShare:
        why = std::to_string(maxPerAddress_) + " connections from its address already, the most one address may have";
        break;
      case TRefusal::Rate:
        why = "too many from its address lately";
        break;
    }
    return "refused a connection from " + peer.Text() + " on port " + std::to_string(ListenerPort(listener)) + ": " +
           why;
  });
}

bool TServerSocket::MakeRoom() {
  // The oldest of those that have not begun to chat makes room: a
  // handshake that has not finished, or a connection that never logged in.
  const TArrival* handshake = unlisted_.OldestOpening();
  // The owner chooses among the open connections; without a handler only handshakes can make room.
  TCustomWinSocket* connection = EvictionCandidate ? EvictionCandidate(*this) : nullptr;
  if (!handshake && !connection) return false;
  // The one accepted earlier goes: a connection with order 5 is closed before a handshake with
  // order 8. When only one of the two exists, it is the one.
  const bool closeConnection = connection && (!handshake || connection->AcceptOrder() < handshake->order);
  // Just the listener and the peer are read from here on, so the order of a connection is left at
  // 0.
  const TArrival arrival = closeConnection ? TArrival{connection->Listener(), connection->Peer(), 0} : *handshake;
  ++CountersOf(arrival.listener).evicted;
  Log::Write(Log::Level::Warn, "evicted", [&] {
    return "closed " + std::string(closeConnection ? "a connection that never logged in" : "a handshake") + " from " +
           arrival.peer.Text() + " on port " + std::to_string(ListenerPort(arrival.listener)) + ": " +
           std::to_string(maxClients_) + " connections already, the most it takes";
  });
  if (closeConnection)
    connection->Close(TCloseCause::Evicted);
  else
    unlisted_.CloseOldestOpening();
  return true;
}

// The peer's count is left as it is, since Accept already added it; only openConnections_ rises.
void TServerSocket::Connect(std::unique_ptr<TTransport> transport, const TArrival& arrival) {
  connections_.push_back(std::make_unique<TCustomWinSocket>(*this, std::move(transport), arrival));
  ++openConnections_;
  // The reference survives growth of the vector, which moves the owning pointers and not the
  // connections. It also survives a close in OnClientConnect, as freeing waits for the end of the
  // turn.
  TCustomWinSocket& connection = *connections_.back();
  if (OnClientConnect) OnClientConnect(*this, connection);
  // Bytes that came with the handshake wait for no readiness.
  connection.ReadBufferedLater();
}

void TServerSocket::ConnectionClosed(TCustomWinSocket& socket) {
  ++counters_.closes[static_cast<std::size_t>(socket.CloseCause())];
  // The limits see the free place at once, although the connection stays in connections_ until
  // RemoveClosed.
  --openConnections_;
  Left(socket.Peer());
  removalDue_ = true;
  departures_.push_back(&socket);
  if (OnClientClose) OnClientClose(*this, socket);
}

void TServerSocket::RunDepartures() {
  // A call from inside a departure returns here; the outer loop reaches whatever was added.
  if (departing_) return;
  const ScopedFlag departing(departing_);
  // By index: a departure that closes others appends to the list.
  for (std::size_t i = 0; i < departures_.size(); ++i) {
    TCustomWinSocket* socket = departures_[i];
    try {
      if (OnClientDisconnect) OnClientDisconnect(*this, *socket);
    } catch (...) {
      // An exception is reported and the loop goes on, so one failing handler does not cost the
      // other connections their disconnect event.
      loop_.Report(std::current_exception());
    }
  }
  departures_.clear();
}

void TServerSocket::ReadAgain(TCustomWinSocket& socket) {
  readAgain_.push_back(&socket);
  readPending_.Request();
}

void TServerSocket::ReadPending() {
  std::vector<TCustomWinSocket*> sockets;
  // Sockets that ask again while this pass runs land in the emptied list and wait for the next
  // one, so a connection with much buffered input cannot hold up the loop.
  sockets.swap(readAgain_);
  for (TCustomWinSocket* socket : sockets) {
    // Asked just before each read, since handling an earlier socket's input may have changed this
    // one's state.
    if (socket->ReadsNow()) socket->ReadOnce();
  }
}

void TServerSocket::FinishTurn() {
  do {
    RunDepartures();
    // OnTurnEnd may close connections itself. If it closes one, the loop raises that departure and
    // calls it again, and ends once a call leaves the list empty.
    if (OnTurnEnd) OnTurnEnd(*this);
  } while (!departures_.empty());
  RemoveClosed();
}

void TServerSocket::RemoveClosed() {
  // A turn without closes is spared the scan over all connections.
  if (!removalDue_) return;
  removalDue_ = false;
  // Must come before the connections are erased, since the test reads the sockets that the next
  // step frees.
  std::erase_if(readAgain_, [](const TCustomWinSocket* socket) { return socket->Closing(); });
  std::erase_if(connections_, [this](const auto& connection) {
    if (connection->Connected()) return false;
    if (OnClientRemoved) OnClientRemoved(*this, *connection);
    return true;
  });
}

// Connections closed during this turn are still in the list, so a caller may get one that is no
// longer connected.
TCustomWinSocket* TServerSocket::Connections(int index) const {
  if (index < 0 || index >= ActiveConnections()) throw EListError(index);
  return connections_[static_cast<std::size_t>(index)].get();
}
