#pragma once

#include <memory>
#include <string_view>

#include "net/EasyServerSocket.h"
#include "platform/Application.h"
#include "platform/Memo.h"
#include "platform/Timer.h"

// The main window and the chat service: it owns the text box, the sweep
// timer and the packet server, and its handlers answer the server's events.
class TfmMain {
 public:
  // Builds the design: moMsg, Timer and ServerSocket, in this order, with
  // every handler bound. The server stays closed until FormCreate.
  explicit TfmMain(TApplication& application);
  ~TfmMain();
  TfmMain(const TfmMain&) = delete;
  TfmMain& operator=(const TfmMain&) = delete;

  std::unique_ptr<TMemo> moMsg;
  std::unique_ptr<TTimer> Timer;
  std::unique_ptr<TEasyServerSocket> ServerSocket;

  void ServerSocketClientConnected(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                   TEasySocketInfo& SocketInfo);
  void ServerSocketClientDisconnected(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                      TEasySocketInfo& SocketInfo);
  void TimerTimer(TTimer& Sender);
  void FormCreate();
  void FormDestroy();

  static constexpr int kPort = 2001;
  static constexpr std::uint32_t kSweepIntervalMs = 10000;
  // The cross-domain policy that every new connection receives at once, so
  // that socket clients hosted in a browser plug-in may talk to the server.
  static constexpr std::string_view kPolicy{
      "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" />"
      "</cross-domain-policy>\n\0",
      92};
};
