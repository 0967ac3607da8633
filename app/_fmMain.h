#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/AccountCheck.h"
#include "app/LoginVerifier.h"
#include "app/MetricsListener.h"
#include "net/EasyServerSocket.h"
#include "platform/AddressRate.h"
#include "platform/Application.h"
#include "platform/Form.h"
#include "platform/Memo.h"
#include "platform/Timer.h"
#include "tls/TlsContext.h"
#include "web/WebSite.h"

// The main window and the chat service: it owns the text box, the sweep
// timer and the packet server, and its handlers answer the server's events.
class TfmMain : public TForm {
 public:
  // Builds the design: the window's own values, then moMsg, Timer and
  // ServerSocket, in this order, with every handler bound. The server stays
  // closed until FormCreate.
  // Logins are checked by accounts, or accepted when none is given.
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
  void ServerSocketReceivePacket(TEasyServerSocket& Sender, TCustomWinSocket& ASocket,
                                 TEasySocketInfo& SocketInfo, TStringList& Packet);

  // The commands a client calls by the packet's Code value.
  void rp_Login(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet);
  void rp_Logout(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet);
  void rp_AskUserList(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet);

  // Turns login checks against accounts on, or updates them: from now on a
  // login must name an account and give its password, checked off the
  // loop, and a refused one is told "LoginFailed"; a connection that has
  // not logged in may not relay, list the users, or be announced when it
  // leaves. Null turns them off.
  void SetAccounts(std::shared_ptr<const TAccounts> accounts, unsigned failuresPerMinute);
  const TLoginVerifier* Verifier() const { return FVerifier.get(); }

  // The notices the server composes on its own account.
  void SendOkLogin(TEasySocketInfo& Info);
  void SendUserIn(TEasySocketInfo& Info);
  void SendUserOut(TEasySocketInfo& Info);
  // Queued and flushed at once: the displaced connection closes right after.
  void SendIDinUse(TEasySocketInfo& Info);
  void SendUserList(TEasySocketInfo& Info, std::string_view ListText);
  // With accounts on: the login was refused, for whatever reason.
  void SendLoginFailed(TEasySocketInfo& Info);

  bool CheckLogin(std::string_view UserID, std::string_view Password);

  static constexpr const char* kCaption = "채팅서버";
  static constexpr int kClientWidth = 426;
  static constexpr int kClientHeight = 293;
  static constexpr int kPort = 2001;
  static constexpr std::uint32_t kSweepIntervalMs = 10000;
  // The cross-domain policy that every new connection receives at once, so
  // that socket clients hosted in a browser plug-in may talk to the server.
  static constexpr std::string_view kPolicy{
      "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" />"
      "</cross-domain-policy>\n\0",
      92};

 private:
  // Opens a further listener and logs its port, what names it.
  int OpenListener(int port, TServerSocket::TransportFactory factory, TEasyServerSocket::TDelivery delivery,
                   std::string_view what);
  // The transport of a web listener's connection, over the one beneath.
  std::unique_ptr<TTransport> WebTransport(std::unique_ptr<TTransport> inner, const TWebSite& site);
  // Whether the connection speaks WebSocket, which wants no greeting.
  bool IsWebListener(int listener) const { return listener == FWebListener || listener == FWebTlsListener; }
  // Logs in a record whose check passed: claims the user ID, which
  // displaces an older connection of it, and tells everyone. Ends the
  // record's wait (Await) once the login is done.
  void AcceptLogin(TEasySocketInfo& SocketInfo, const std::string& UserID);
  // Asks the router on behalf of a record: Ask calls the router with a
  // continuation that calls Answered last. Until then the record's later
  // packets wait; an answer that comes before the router returns, as on a
  // single node, makes nothing wait.
  void AskRouter(TEasySocketInfo& SocketInfo, const std::function<void(std::function<void()> Answered)>& Ask);
  void RefuseLogin(TEasySocketInfo& SocketInfo, std::string_view UserID);
  // With accounts on: starts the check, and holds the connection's later
  // packets until its verdict.
  // With accounts, the login's password goes from every buffer of ours it
  // passed through, once the check has its own copy.
  void WipeLogin(TEasySocketInfo& SocketInfo, TStringList& Packet);
  void CheckLoginLater(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, const std::string& UserID,
                       std::string_view Password);

  EventLoop& FLoop;
  std::unique_ptr<TAccountCheck> FAccounts;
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
  std::unique_ptr<TLoginVerifier> FVerifier;
  // The records whose login is being checked, with their checks.
  std::unordered_map<TEasySocketInfo*, TLoginVerifier::Ticket> FPendingLogins;
  // TLS handshakes started by each address, on both TLS listeners.
  TAddressRate FHandshakeRate;
};
