#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/AccountCheck.h"
#include "chat/ChatService.h"
#include "io/AddressRate.h"
#include "loop/Application.h"
#include "loop/Timer.h"
#include "ops/MetricsListener.h"
#include "relay/EasyServerSocket.h"
#include "shell/Form.h"
#include "shell/Memo.h"
#include "tls/TlsContext.h"
#include "web/WebSite.h"

// The main window: it owns the text box, the sweep timer, the packet server
// and the chat service, opens the listeners and serves the metrics; its
// handlers hand the server's events to the service.
class TClusterMembership;

class TfmMain : public TForm {
 public:
  // Builds the design: the window's own values, then moMsg, Timer and
  // ServerSocket, in this order, with every handler bound, and the chat
  // service over the server. The server stays closed until FormCreate.
  // The service checks logins by accounts, or accepts them when none is
  // given.
  // The packet server's router comes from makeRouter, or is the one of
  // this process alone.
  explicit TfmMain(TApplication& application, std::unique_ptr<TAccountCheck> accounts = nullptr,
                   const TEasyServerSocket::RouterFactory& makeRouter = {});
  ~TfmMain() override;
  TfmMain(const TfmMain&) = delete;
  TfmMain& operator=(const TfmMain&) = delete;

  std::unique_ptr<TMemo> moMsg;
  std::unique_ptr<TTimer> Timer;
  std::unique_ptr<TEasyServerSocket> ServerSocket;

  void ServerSocketClientConnected(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                   TEasySocketInfo& SocketInfo);
  void ServerSocketClientDisconnected(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                      TEasySocketInfo& SocketInfo);
  void ServerSocketClientDisplaced(TEasyServerSocket& Sender, TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo);
  void TimerTimer(TTimer& Sender);
  void FormCreate();
  void FormDestroy();

  // Opens, with the server, the web listener on port: the chat page, and
  // WebSocket users who meet the chat port's. Origins are those, besides
  // its own, whose pages may open a WebSocket.
  void SetWebListener(int port, std::vector<std::string> origins);
  // For both web listeners; takes effect for the upgrades that come next.
  void SetWebOrigins(const std::vector<std::string>& origins);
  // The port the web listener is bound to, while it is open.
  std::optional<int> WebPort() const;
  // The same for the TLS twin of the chat port.
  std::optional<int> TlsPort() const;
  // Opens, with the server, TLS twins of the chat port and of the web
  // listener on the ports given, with the certificate of context.
  void SetTlsListeners(std::optional<int> chatPort, std::optional<int> webPort,
                       std::shared_ptr<const TTlsContext> context);
  // The certificate that TLS connections accepted from now on are given;
  // those open keep theirs.
  void SetTlsContext(std::shared_ptr<const TTlsContext> context) { FTlsContext = std::move(context); }
  // Opens, with the server, the metrics port: on the addresses given, or
  // on 127.0.0.1 alone.
  void SetMetricsListener(int port, std::vector<std::string> bindAddresses);
  // What /metrics answers now.
  std::string MetricsText() const;
  // The cluster this node serves in, if any: its /healthz answers 200 only
  // once the node has joined, and its metrics show the cluster.
  void SetClusterMembership(const TClusterMembership* node) { FCluster = node; }
  // Why the node is not fit to take clients (not listening, or not in its
  // cluster yet); empty when it is.
  std::string NotReady() const;
  void ServerSocketReceivePacket(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                 TEasySocketInfo& SocketInfo, TStringList& Packet);

  // The chat service the handlers forward to.
  TChatService& Service() { return *FService; }
  const TChatService& Service() const { return *FService; }

  static constexpr const char* kCaption = "채팅서버";
  static constexpr int kClientWidth = 426;
  static constexpr int kClientHeight = 293;
  static constexpr int kPort = 2001;
  static constexpr std::uint32_t kSweepIntervalMs = 10000;

 private:
  // Opens a further listener and logs its port, what names it.
  int OpenListener(int port, TServerSocket::TransportFactory factory, TEasyServerSocket::TDelivery delivery,
                   std::string_view what);
  // The transport of a web listener's connection, over the one beneath.
  std::unique_ptr<TTransport> WebTransport(std::unique_ptr<TTransport> inner, const TWebSite& site);
  // Whether the connection speaks WebSocket, which wants no greeting.
  bool IsWebListener(int listener) const { return listener == FWebListener || listener == FWebTlsListener; }

  EventLoop& FLoop;
  std::optional<int> FWebPort;
  // One for each web listener: the same page, and each its own origin.
  TWebSite FWebSite;
  TWebSite FWebTlsSite;
  int FWebListener = -1;
  std::optional<int> FTlsPort;
  std::optional<int> FWebTlsPort;
  std::shared_ptr<const TTlsContext> FTlsContext;
  int FTlsListener = -1;
  int FWebTlsListener = -1;
  std::optional<int> FMetricsPort;
  std::vector<std::string> FMetricsAddresses;
  std::unique_ptr<TMetricsListener> FMetrics;
  // After the packet server, whose departures it hears until the end.
  std::unique_ptr<TChatService> FService;
  // TLS handshakes started by each address, on both TLS listeners.
  TAddressRate FHandshakeRate;
  const TClusterMembership* FCluster = nullptr;
};
