#include "app/_fmMain.h"

#include <utility>

#include "app/ChatPage.h"
#include "app/ServerMetrics.h"
#include "platform/FreedMemory.h"
#include "platform/Log.h"
#include "platform/Scratch.h"
#include "platform/TcpTransport.h"
#include "text/StringList.h"
#include "web/WebSocketTransport.h"

namespace {

using Command = void (TfmMain::*)(TCustomWinSocket&, TEasySocketInfo&, TStringList&);

struct CommandEntry {
  std::string_view name;
  Command handler;
};

constexpr CommandEntry kCommands[] = {
    {"rp_Login", &TfmMain::rp_Login},
    {"rp_Logout", &TfmMain::rp_Logout},
    {"rp_AskUserList", &TfmMain::rp_AskUserList},
};

// Handler names match when they have the same length and every byte pair is
// equal once bit 0x20 of both is cleared: "login", "LOGIN", "Login" alike.
// A notice about one user: the user's description, then the Code line.
TStringList UserNotice(const TEasySocketInfo& Info, std::string_view Code) {
  TStringList list;
  list.SetText(Info.UserText());
  list.SetValues("Code", Code);
  return list;
}

// "1 connection", "3 connections".
std::string Counted(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count);
  text.append(" ").append(noun);
  if (count != 1) text += 's';
  return text;
}

bool SameHandlerName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & ~0x20) != (b[i] & ~0x20)) return false;
  }
  return true;
}

}  // namespace

TfmMain::TfmMain(TApplication& application, std::unique_ptr<TAccountCheck> accounts,
                 const TEasyServerSocket::RouterFactory& makeRouter)
    : moMsg(std::make_unique<TMemo>()),
      Timer(std::make_unique<TTimer>(application.Loop())),
      ServerSocket(std::make_unique<TEasyServerSocket>(application.Loop(), TServerLimits{}, makeRouter)),
      FLoop(application.Loop()),
      FAccounts(accounts ? std::move(accounts) : std::make_unique<TOpenAccounts>()) {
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
  FWebTlsSite.resources = FWebSite.resources;
  FWebTlsSite.scheme = "https";
  ServerSocket->SetPort(kPort);
  ServerSocket->OnClientConnected = std::bind(&TfmMain::ServerSocketClientConnected, this, _1, _2, _3);
  ServerSocket->OnClientDisconnected =
      std::bind(&TfmMain::ServerSocketClientDisconnected, this, _1, _2, _3);
  ServerSocket->OnClientDisplaced = std::bind(&TfmMain::ServerSocketClientDisplaced, this, _1, _2, _3);
  ServerSocket->OnReceivePacket = std::bind(&TfmMain::ServerSocketReceivePacket, this, _1, _2, _3, _4);
  OnCreate = [this](TForm&) { FormCreate(); };
  OnDestroy = [this](TForm&) { FormDestroy(); };
}

TfmMain::~TfmMain() {
  moMsg.reset();
  ServerSocket.reset();
  Timer.reset();
}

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
  if (FWebTlsPort)
    FWebTlsListener = OpenListener(
        *FWebTlsPort, [this](int fd) { return WebTransport(FTlsContext->Accept(fd), FWebTlsSite); },
        TEasyServerSocket::TDelivery::Pushed, "web, TLS");
  // A full handshake costs the loop a millisecond or more: one address may
  // start only so many a second.
  for (const int listener : {FTlsListener, FWebTlsListener})
    if (listener >= 0)
      ServerSocket->SetAdmission(listener, [this](const TPeerAddress& peer) {
        FHandshakeRate.SetRate(ServerSocket->Limits().tlsHandshakesPerSecond);
        return FHandshakeRate.Take(peer);
      });
  if (FTlsContext && (FTlsPort || FWebTlsPort)) {
    const bool valid = !FTlsContext->OutsideValidity();
    Log::Write(valid ? Log::Level::Info : Log::Level::Warn, "tls",
               "TLS certificate: subject " + FTlsContext->Subject() + ", expires " + FTlsContext->Expiry() +
                   (valid ? "" : "; it is outside its validity now"));
  }
  if (FMetricsPort) {
    FMetrics = std::make_unique<TMetricsListener>(
        FLoop, [this] { return MetricsText(); }, [this] { return ServerSocket->Active(); });
    FMetrics->Open(*FMetricsPort, FMetricsAddresses);
    Log::Write(Log::Level::Info, "listen", "listening on port " + std::to_string(FMetrics->BoundPort()) + " (metrics)");
  }
}

int TfmMain::OpenListener(int port, TServerSocket::TransportFactory factory, TEasyServerSocket::TDelivery delivery,
                          std::string_view what) {
  const int listener = ServerSocket->AddListener(port, std::move(factory), delivery);
  Log::Write(
      Log::Level::Info, "listen",
      "listening on port " + std::to_string(ServerSocket->ListenerPort(listener)) + " (" + std::string(what) + ")");
  return listener;
}

std::unique_ptr<TTransport> TfmMain::WebTransport(std::unique_ptr<TTransport> inner, const TWebSite& site) {
  return std::make_unique<TWebSocketTransport>(std::move(inner), site, ServerSocket->Limits().maxRecvBuffer);
}

void TfmMain::SetTlsListeners(std::optional<int> chatPort, std::optional<int> webPort,
                              std::shared_ptr<const TTlsContext> context) {
  FTlsPort = chatPort;
  FWebTlsPort = webPort;
  FTlsContext = std::move(context);
}

void TfmMain::FormDestroy() {
  for (const auto& [info, ticket] : FPendingLogins) FVerifier->Forget(ticket);
  FPendingLogins.clear();
  // Connections closed here raise no departure, so they are told of once.
  if (ServerSocket->ClientCount() > 0)
    Log::Write(Log::Level::Info, "close",
               "shutdown: closing " + Counted(static_cast<std::size_t>(ServerSocket->ClientCount()), "connection") +
                   ", " + Counted(ServerSocket->LoggedInCount(), "user") + " logged in");
  FMetrics.reset();
  FWebListener = FTlsListener = FWebTlsListener = -1;
  ServerSocket->Close();
}

void TfmMain::SetWebListener(int port, std::vector<std::string> origins) {
  FWebPort = port;
  SetWebOrigins(origins);
}

void TfmMain::SetWebOrigins(const std::vector<std::string>& origins) {
  FWebSite.allowedOrigins = origins;
  FWebTlsSite.allowedOrigins = origins;
}

void TfmMain::SetMetricsListener(int port, std::vector<std::string> bindAddresses) {
  FMetricsPort = port;
  FMetricsAddresses = std::move(bindAddresses);
}

std::string TfmMain::MetricsText() const {
  std::vector<TListenerLabel> listeners{{0, "chat", "tcp"}};
  if (FWebListener >= 0) listeners.push_back({FWebListener, "web", "websocket"});
  if (FTlsListener >= 0) listeners.push_back({FTlsListener, "chat-tls", "tls"});
  if (FWebTlsListener >= 0) listeners.push_back({FWebTlsListener, "web-tls", "websocket-tls"});
  return ServerMetrics(*ServerSocket, FLoop, listeners, FVerifier.get());
}

std::optional<int> TfmMain::WebPort() const {
  if (FWebListener < 0) return std::nullopt;
  return ServerSocket->ListenerPort(FWebListener);
}

std::optional<int> TfmMain::TlsPort() const {
  if (FTlsListener < 0) return std::nullopt;
  return ServerSocket->ListenerPort(FTlsListener);
}

void TfmMain::ServerSocketClientConnected(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                          TEasySocketInfo&) {
  // A browser's WebSocket needs no policy document, and would take it for
  // a message.
  if (IsWebListener(ASocket.Listener())) return;
  ASocket.SendText(kPolicy);
}

void TfmMain::ServerSocketClientDisconnected(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                             TEasySocketInfo& SocketInfo) {
  if (const auto pending = FPendingLogins.find(&SocketInfo); pending != FPendingLogins.end()) {
    FVerifier->Forget(pending->second);
    FPendingLogins.erase(pending);
  }
  // A displaced user's record was logged out as the newer login took its ID.
  const bool wasLoggedIn = SocketInfo.LoggedIn() || ASocket.CloseCause() == TCloseCause::Displaced;
  if (wasLoggedIn)
    Log::Write(Log::Level::Info, "close",
               "close: " + Log::Quote(SocketInfo.UserID()) + " (" + CloseCauseName(ASocket.CloseCause()) + ")");
  else if (Log::Enabled(Log::Level::Debug))
    Log::Write(Log::Level::Debug, "close", std::string("close: not logged in (") + CloseCauseName(ASocket.CloseCause()) + ")");
  // With accounts a stranger's coming and going is nobody's business: its
  // departure would cost every user a packet.
  if (FVerifier && !wasLoggedIn) return;
  SendUserOut(SocketInfo);
}

void TfmMain::ServerSocketClientDisplaced(TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo& SocketInfo) {
  Log::Write(Log::Level::Info, "login", "displaced: " + Log::Quote(SocketInfo.UserID()) + " by a newer login");
  SendIDinUse(SocketInfo);
}

void TfmMain::ServerSocketReceivePacket(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                        TEasySocketInfo& SocketInfo, TStringList& Packet) {
  const std::string name = "rp_" + std::string(Packet.Values("Code"));
  for (const CommandEntry& command : kCommands) {
    if (SameHandlerName(name, command.name)) {
      (this->*command.handler)(ASocket, SocketInfo, Packet);
      return;
    }
  }
}

void TfmMain::rp_Login(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet) {
  if (SocketInfo.LoggedIn()) {
    // Without accounts a second login is ignored, as it always was; with
    // them it is answered as every refused login is.
    if (FVerifier) {
      WipeLogin(SocketInfo, Packet);
      SendLoginFailed(SocketInfo);
    }
    return;
  }
  const std::string userID(Packet.Values("UserID"));
  // Every notice about the user carries the ID: a huge one would fill the
  // other users' queues. It is refused as a failed check is.
  if (userID.size() > ServerSocket->Limits().maxUserIDLength) {
    if (FVerifier) WipeLogin(SocketInfo, Packet);
    RefuseLogin(SocketInfo, {});
    return;
  }
  if (FVerifier) {
    CheckLoginLater(ASocket, SocketInfo, userID, Packet.Values("Password"));
    // The check has a copy of its own, which it wipes in turn.
    WipeLogin(SocketInfo, Packet);
    return;
  }
  if (!CheckLogin(userID, Packet.Values("Password"))) return;
  AcceptLogin(SocketInfo, userID);
}

void TfmMain::WipeLogin(TEasySocketInfo& SocketInfo, TStringList& Packet) {
  // The packet's text, its bytes as the framer cut them, and the buffers
  // that every receive passes through on its way there.
  Packet.Wipe();
  SocketInfo.Framer().WipeLastPacket();
  Scratch::WipeReceived();
}

void TfmMain::CheckLoginLater(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, const std::string& UserID,
                              std::string_view Password) {
  TEasySocketInfo* info = &SocketInfo;
  const std::optional<TLoginVerifier::Ticket> ticket =
      FVerifier->Verify(UserID, Password, ASocket.Peer().ShareKey(), [this, info, UserID](bool accepted) {
        FPendingLogins.erase(info);
        // Closed in this turn, before its departure could forget the check:
        // it is out of routing and gone at the end of the turn.
        if (info->Socket->Closing()) return;
        // An accepted login ends the wait itself, once its claim is answered.
        if (accepted) {
          AcceptLogin(*info, UserID);
          return;
        }
        RefuseLogin(*info, UserID);
        ServerSocket->EndAwait(*info);
      });
  if (!ticket) {
    RefuseLogin(SocketInfo, UserID);
    return;
  }
  FPendingLogins[info] = *ticket;
  ServerSocket->Await(SocketInfo);
}

void TfmMain::RefuseLogin(TEasySocketInfo& SocketInfo, std::string_view UserID) {
  // Without accounts a refusal sends nothing, as it always has.
  if (!FVerifier) return;
  // A flood of refusals is held back by the log; those it drops cost no text.
  Log::Write(Log::Level::Info, "login", [&] { return "login failed: " + Log::Quote(UserID); });
  SendLoginFailed(SocketInfo);
}

void TfmMain::AcceptLogin(TEasySocketInfo& SocketInfo, const std::string& userID) {
  TEasySocketInfo* info = &SocketInfo;
  // The older connection's departure is announced before the new login.
  AskRouter(SocketInfo, [this, info, &userID](std::function<void()> answered) {
    ServerSocket->Router().Claim(*info, userID, [this, info, userID, answered](const TClaimResult&) {
      ServerSocket->SetUserID(*info, userID);
      ServerSocket->SetLoggedIn(*info, true);
      Log::Write(Log::Level::Info, "login", "login: " + Log::Quote(userID));
      SendOkLogin(*info);
      SendUserIn(*info);
      answered();
    });
  });
}

void TfmMain::AskRouter(TEasySocketInfo& SocketInfo, const std::function<void(std::function<void()> Answered)>& Ask) {
  TEasySocketInfo* info = &SocketInfo;
  auto done = std::make_shared<bool>(false);
  Ask([this, info, done] {
    *done = true;
    ServerSocket->EndAwait(*info);
  });
  if (!*done) ServerSocket->Await(SocketInfo);
}

void TfmMain::rp_Logout(TCustomWinSocket& ASocket, TEasySocketInfo&, TStringList&) { ASocket.Close(); }

void TfmMain::rp_AskUserList(TCustomWinSocket&, TEasySocketInfo& SocketInfo, TStringList&) {
  // With accounts, who is here is for those who logged in.
  if (FVerifier && !SocketInfo.LoggedIn()) return;
  TEasySocketInfo* info = &SocketInfo;
  AskRouter(SocketInfo, [this, info](std::function<void()> answered) {
    ServerSocket->Router().ListUsers(*info, [this, info, answered](std::vector<TUserEntry> users) {
      std::string listText;
      for (const TUserEntry& user : users)
        listText.append("UserID=").append(user.userID).append("\r\nUserName=").append(user.userName).append("\nend.\n");
      SendUserList(*info, listText);
      answered();
    });
  });
}

void TfmMain::SendOkLogin(TEasySocketInfo& Info) {
  ServerSocket->SendTo(&Info, UserNotice(Info, "OkLogin").Text());
}

void TfmMain::SendUserIn(TEasySocketInfo& Info) {
  ServerSocket->SendToOther(&Info, UserNotice(Info, "UserIn").Text());
}

void TfmMain::SendUserOut(TEasySocketInfo& Info) {
  TStringList list;
  list.SetValues("Code", "UserOut");
  list.SetValues("UserID", Info.UserID());
  ServerSocket->SendToOther(&Info, list.Text());
}

void TfmMain::SendIDinUse(TEasySocketInfo& Info) {
  TStringList list;
  list.SetValues("Code", "IDinUse");
  // What waits goes first, so that a queue at its cap cannot keep the
  // notice out; the bytes on the wire are the same.
  ServerSocket->Flush(Info);
  ServerSocket->SendTo(&Info, list.Text());
  ServerSocket->Flush(Info);
}

void TfmMain::SendUserList(TEasySocketInfo& Info, std::string_view ListText) {
  TStringList list;
  list.SetValues("Code", "UserList");
  list.Add(ListText);
  ServerSocket->SendTo(&Info, list.Text());
}

void TfmMain::SendLoginFailed(TEasySocketInfo& Info) {
  TStringList list;
  list.SetValues("Code", "LoginFailed");
  ServerSocket->SendTo(&Info, list.Text());
}

void TfmMain::SetAccounts(std::shared_ptr<const TAccounts> accounts, unsigned failuresPerMinute) {
  ServerSocket->SetRelayNeedsLogin(accounts != nullptr);
  if (!accounts) {
    // The logins being checked end refused, and their packets go on.
    const auto pending = std::exchange(FPendingLogins, {});
    for (const auto& [info, ticket] : pending) {
      FVerifier->Forget(ticket);
      SendLoginFailed(*info);
      ServerSocket->EndAwait(*info);
    }
    FVerifier.reset();
    return;
  }
  if (!FVerifier) {
    FVerifier = std::make_unique<TLoginVerifier>(FLoop, std::move(accounts), failuresPerMinute);
    return;
  }
  FVerifier->SetAccounts(std::move(accounts));
  FVerifier->SetFailuresPerMinute(failuresPerMinute);
}

bool TfmMain::CheckLogin(std::string_view UserID, std::string_view Password) {
  return FAccounts->CheckLogin(UserID, Password);
}

void TfmMain::TimerTimer(TTimer&) {
  for (int i = ServerSocket->ClientCount() - 1; i >= 0; --i) {
    if (TEasySocketInfo* info = TEasyServerSocket::InfoOf(*ServerSocket->Clients(i))) {
      info->ReleaseSpareMemory();
      info->CheckIdle();
    }
  }
  if (FVerifier) FVerifier->Prune();
  FHandshakeRate.Prune();
  // The sweep's tick is the server's one regular wake-up. Queues keep their
  // memory between polls; here the empty ones give it back, and the process
  // returns to the system what has been freed since the last sweep. (The
  // broadcast log lets go of its chunks as soon as every queue has taken
  // them.)
  ReleaseFreedMemory();
}
