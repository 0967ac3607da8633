#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/CustomWinSocket.h"
#include "platform/EventLoop.h"
#include "platform/LoopTimer.h"

// The event-driven TCP listener with its connection list, oldest first.
// Events of one connection arrive in this order: connect, reads, then at most
// one disconnect. A closed connection stays in the list, counted, until the
// event during which it closed has been handled.
class TServerSocket {
 public:
  using NotifyEvent = std::function<void(TServerSocket& Sender, TCustomWinSocket& Socket)>;
  using ErrorEvent = std::function<void(TServerSocket& Sender, TCustomWinSocket& Socket,
                                        TErrorEvent ErrorEvent, int& ErrorCode)>;

  explicit TServerSocket(EventLoop& loop);
  ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  int Port() const { return port_; }
  void SetPort(int port);
  bool Active() const { return listenFd_ >= 0; }
  // Opens the listener (raising ESocketError on failure) or deactivates:
  // every connection closed, newest first, without disconnect events.
  void SetActive(bool active);
  // The port the listener is bound to (differs from Port() for port 0).
  int BoundPort() const { return boundPort_; }

  int ActiveConnections() const { return static_cast<int>(connections_.size()); }
  // The connection at index; EListError outside the list.
  TCustomWinSocket* Connections(int index) const;
  // The whole list, oldest first, for scans that visit every connection.
  // It does not shrink during an event.
  const std::vector<std::unique_ptr<TCustomWinSocket>>& ConnectionList() const { return connections_; }

  NotifyEvent OnClientConnect;
  NotifyEvent OnClientDisconnect;
  NotifyEvent OnClientRead;
  ErrorEvent OnClientError;

  EventLoop& Loop() { return loop_; }

 private:
  friend class TCustomWinSocket;

  void Open();
  void Deactivate();
  void Accept();
  void PauseAccepting();
  void ConnectionClosed() { removalDue_ = true; }
  void RemoveClosed();

  EventLoop& loop_;
  int port_ = 0;
  int boundPort_ = 0;
  int listenFd_ = -1;
  WatchHandle listenWatch_;
  LoopTimer acceptResume_;
  std::vector<std::unique_ptr<TCustomWinSocket>> connections_;
  bool removalDue_ = false;
  LoopHook removal_;
};
