/*
 * Builds the main form and joins the packet server, the chat service, the sweep timer and the
 * optional web, TLS and metrics listeners. The setters only store ports, sites and the
 * certificate; the listeners open when the shell runs the create handler, so ports must be set
 * before that. From then on the server's events pass straight to the chat service, and the timer
 * drives its sweep. The destroy handler shuts the service down before it closes the server.
 */
#include "shell/_fmMain.h"

#include <utility>

#include "base/Log.h"
#include "chat/ChatPage.h"
#include "io/TcpTransport.h"
#include "ops/ServerMetrics.h"
#include "shell/ClusterMembership.h"
#include "web/WebSocketTransport.h"

// Sets up the design and the handlers but opens no port. The handlers hold this form's address, so
// the form must stay where it is for as long as they can be called.
TfmMain::TfmMain(TApplication& application, std::unique_ptr<TAccountCheck> accounts,
                 const TEasyServerSocket::RouterFactory& makeRouter)
    : moMsg(std::make_unique<TMemo>()),
      Timer(std::make_unique<TTimer>(application.Loop())),
      ServerSocket(std::make_unique<TEasyServerSocket>(application.Loop(), TServerLimits{}, makeRouter)),
      FLoop(application.Loop()),
      FService(std::make_unique<TChatService>(application.Loop(), *ServerSocket, std::move(accounts))) {
  using namespace std::placeholders;
  SetCaption(kCaption);
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetFont("Tahoma", 8);
  moMsg->Align = TMemo::TAlign::alClient;
  moMsg->ScrollBars = TMemo::TScrollStyle::ssBoth;
  moMsg->WordWrap = true;
  moMsg->TabOrder = 0;
  InsertControl(*moMsg);
  Timer->SetInterval(kSweepIntervalMs);
  Timer->OnTimer = std::bind(&TfmMain::TimerTimer, this, _1);
  FWebSite.resources = ChatPageResources();
  // The plain and the TLS site serve the same page and differ in their scheme; SetWebOrigins keeps
  // their allowed origins alike.
  FWebTlsSite.resources = FWebSite.resources;
  FWebTlsSite.scheme = "https";
  ServerSocket->SetPort(kPort);
  ServerSocket->OnClientConnected = std::bind(&TfmMain::ServerSocketClientConnected, this, _1, _2, _3);
  ServerSocket->OnClientDisconnected =
      std::bind(&TfmMain::ServerSocketClientDisconnected, this, _1, _2, _3);
  ServerSocket->OnClientDisplaced = std::bind(&TfmMain::ServerSocketClientDisplaced, this, _1, _2, _3);
  ServerSocket->OnReceivePacket = std::bind(&TfmMain::ServerSocketReceivePacket, this, _1, _2, _3, _4);
  // A browser's WebSocket needs no policy document, and would take it for
  // a message.
  FService->IsQuietListener = [this](int listener) { return IsWebListener(listener); };
  OnCreate = [this](TForm&) { FormCreate(); };
  OnDestroy = [this](TForm&) { FormDestroy(); };
}

// This body runs before the members are destroyed in their turn, so FService, which the socket's
// handlers call, still exists while the socket goes.
TfmMain::~TfmMain() {
  moMsg.reset();
  ServerSocket.reset();
  Timer.reset();
}

// Opens the chat port first, then whichever others were set. An exception from one step skips
// those after it and reaches the shell, which reports it and runs on.
void TfmMain::FormCreate() {
  ServerSocket->Open();
  Log::Write(Log::Level::Info, "listen", "listening on port " + std::to_string(ServerSocket->BoundPort()) + " (chat)");
  if (FWebPort)
    FWebListener = OpenListener(
        *FWebPort, [this](int fd) { return WebTransport(std::make_unique<TTcpTransport>(fd), FWebSite); },
        TEasyServerSocket::TDelivery::Pushed, "web");
  // The context is looked up at each accept: a reload swaps it.
  if (FTlsPort)
    FTlsListener = OpenListener(
        *FTlsPort, [this](int fd) { return FTlsContext->Accept(fd); }, TEasyServerSocket::TDelivery::Polled,
        "chat, TLS");
  // The TLS transport sits inside the WebSocket one, so the web layer works on decrypted bytes.
  if (FWebTlsPort)
    FWebTlsListener = OpenListener(
        *FWebTlsPort, [this](int fd) { return WebTransport(FTlsContext->Accept(fd), FWebTlsSite); },
        TEasyServerSocket::TDelivery::Pushed, "web, TLS");
  // A full handshake costs the loop a millisecond or more: one address may
  // start only so many a second.
  for (const int listener : {FTlsListener, FWebTlsListener})
    if (listener >= 0)
      ServerSocket->SetAdmission(listener, [this](const TPeerAddress& peer) {
        // The rate is set anew at each connection, so a reloaded limit counts from the next one.
        // Both TLS listeners draw on the one FHandshakeRate: what an address uses up on the chat
        // port is missing on the web port too.
        FHandshakeRate.SetRate(ServerSocket->Limits().tlsHandshakesPerSecond);
        return FHandshakeRate.Take(peer);
      });
  // A certificate outside its validity raises the line to a warning but does not keep the
  // listeners from serving.
  if (FTlsContext && (FTlsPort || FWebTlsPort)) {
    const bool valid = !FTlsContext->OutsideValidity();
    Log::Write(valid ? Log::Level::Info : Log::Level::Warn, "tls",
               "TLS certificate: subject " + FTlsContext->Subject() + ", expires " + FTlsContext->Expiry() +
                   (valid ? "" : "; it is outside its validity now"));
  }
  if (FMetricsPort) {
    FMetrics = std::make_unique<TMetricsListener>(
        FLoop, [this] { return MetricsText(); }, [this] { return NotReady(); });
    FMetrics->Open(*FMetricsPort, FMetricsAddresses);
    Log::Write(Log::Level::Info, "listen", "listening on port " + std::to_string(FMetrics->BoundPort()) + " (metrics)");
  }
}

// Returns the server's number for the new listener, which the form keeps to recognise it later; -1
// in those fields stands for a listener that is not open.
int TfmMain::OpenListener(int port, TServerSocket::TransportFactory factory, TEasyServerSocket::TDelivery delivery,
                          std::string_view what) {
  const int listener = ServerSocket->AddListener(port, std::move(factory), delivery);
  Log::Write(
      Log::Level::Info, "listen",
      "listening on port " + std::to_string(ServerSocket->ListenerPort(listener)) + " (" + std::string(what) + ")");
  return listener;
}

// The receive limit is read for each new connection, so a reloaded value reaches the web
// connections accepted after it.
std::unique_ptr<TTransport> TfmMain::WebTransport(std::unique_ptr<TTransport> inner, const TWebSite& site) {
  return std::make_unique<TWebSocketTransport>(std::move(inner), site, ServerSocket->Limits().maxRecvBuffer);
}

// Has an effect on the ports only before FormCreate. A port must come with a context, since the
// accept handlers use FTlsContext without a check.
void TfmMain::SetTlsListeners(std::optional<int> chatPort, std::optional<int> webPort,
                              std::shared_ptr<const TTlsContext> context) {
  FTlsPort = chatPort;
  FWebTlsPort = webPort;
  FTlsContext = std::move(context);
}

// The service goes first, while the server is still open. Setting the numbers back to -1 makes
// WebPort and TlsPort answer nothing from here on.
void TfmMain::FormDestroy() {
  FService->Shutdown();
  FMetrics.reset();
  FWebListener = FTlsListener = FWebTlsListener = -1;
  ServerSocket->Close();
}

void TfmMain::SetWebListener(int port, std::vector<std::string> origins) {
  FWebPort = port;
  SetWebOrigins(origins);
}

// Runs at start and again at each reload, and replaces the whole list on both sites.
void TfmMain::SetWebOrigins(const std::vector<std::string>& origins) {
  FWebSite.allowedOrigins = origins;
  FWebTlsSite.allowedOrigins = origins;
}

void TfmMain::SetMetricsListener(int port, std::vector<std::string> bindAddresses) {
  FMetricsPort = port;
  FMetricsAddresses = std::move(bindAddresses);
}

std::string TfmMain::MetricsText() const {
  // Number 0 is the chat port that Open makes; the others are listed only once they are open.
  std::vector<TListenerLabel> listeners{{0, "chat", "tcp"}};
  if (FWebListener >= 0) listeners.push_back({FWebListener, "web", "websocket"});
  if (FTlsListener >= 0) listeners.push_back({FTlsListener, "chat-tls", "tls"});
  if (FWebTlsListener >= 0) listeners.push_back({FWebTlsListener, "web-tls", "websocket-tls"});
  if (!FCluster) return ServerMetrics(*ServerSocket, FLoop, listeners, FService->Verifier());
  const TClusterFigures cluster = FCluster->Figures();
  return ServerMetrics(*ServerSocket, FLoop, listeners, FService->Verifier(), &cluster);
}

// An empty text means ready. The listening check comes first, so a closed port is told even when
// the cluster is not joined either. RunHeadless compares the result with "not listening" word for
// word, so a change of that text must be made there too.
std::string TfmMain::NotReady() const {
  if (!ServerSocket->Active()) return "not listening";
  if (FCluster && !FCluster->Joined()) return "not in the cluster yet";
  return {};
}

// The port comes from the open listener, not from the setting, so there is none before FormCreate
// even when FWebPort is set.
std::optional<int> TfmMain::WebPort() const {
  if (FWebListener < 0) return std::nullopt;
  return ServerSocket->ListenerPort(FWebListener);
}

std::optional<int> TfmMain::TlsPort() const {
  if (FTlsListener < 0) return std::nullopt;
  return ServerSocket->ListenerPort(FTlsListener);
}

void TfmMain::ServerSocketClientConnected(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                          TEasySocketInfo& SocketInfo) {
  FService->ClientConnected(ASocket, SocketInfo);
}

void TfmMain::ServerSocketClientDisconnected(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                             TEasySocketInfo& SocketInfo) {
  FService->ClientDisconnected(ASocket, SocketInfo);
}

void TfmMain::ServerSocketClientDisplaced(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                          TEasySocketInfo& SocketInfo) {
  FService->ClientDisplaced(ASocket, SocketInfo);
}

void TfmMain::ServerSocketReceivePacket(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                        TEasySocketInfo& SocketInfo, TStringList& Packet) {
  FService->ReceivePacket(ASocket, SocketInfo, Packet);
}

// Runs every kSweepIntervalMs on the application's loop, the same one that serves the connections,
// so a slow sweep holds them up.
void TfmMain::TimerTimer(TTimer&) {
  FHandshakeRate.Prune();
  FService->Sweep();
}
