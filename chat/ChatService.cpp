#include "chat/ChatService.h"

#include <utility>
#include <vector>

#include "base/FreedMemory.h"
#include "base/Log.h"
#include "io/Scratch.h"
#include "text/StringList.h"

namespace {

using Command = void (TChatService::*)(TCustomWinSocket&, TEasySocketInfo&, TStringList&);

struct CommandEntry {
  std::string_view name;
  Command handler;
};

constexpr CommandEntry kCommands[] = {
    {"rp_Login", &TChatService::rp_Login},
    {"rp_Logout", &TChatService::rp_Logout},
    {"rp_AskUserList", &TChatService::rp_AskUserList},
};

// A notice about one user: the user's description, then the Code line.
TStringList UserNotice(const TEasySocketInfo& Info, std::string_view Code) {
  TStringList list;
  list.SetText(Info.UserText());
  list.SetValues("Code", Code);
  return list;
}

std::string UserOutText(std::string_view UserID) {
  TStringList list;
  list.SetValues("Code", "UserOut");
  list.SetValues("UserID", UserID);
  return list.Text();
}

// "1 connection", "3 connections".
std::string Counted(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count);
  text.append(" ").append(noun);
  if (count != 1) text += 's';
  return text;
}

// Handler names match when they have the same length and every byte pair is
// equal once bit 0x20 of both is cleared: "login", "LOGIN", "Login" alike.
bool SameHandlerName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & ~0x20) != (b[i] & ~0x20)) return false;
  }
  return true;
}

}  // namespace

TChatService::TChatService(EventLoop& Loop, TEasyServerSocket& Server, std::unique_ptr<TAccountCheck> Accounts)
    : FLoop(Loop), FServer(Server), FAccounts(Accounts ? std::move(Accounts) : std::make_unique<TOpenAccounts>()) {
  // A user whose node is gone is announced by every other node itself.
  FServer.Router().SetDepartureText([](const TUserEntry& user) { return UserOutText(user.userID); });
}

TChatService::~TChatService() = default;

void TChatService::ClientConnected(TCustomWinSocket& ASocket, TEasySocketInfo&) {
  if (IsQuietListener && IsQuietListener(ASocket.Listener())) return;
  ASocket.SendText(kPolicy);
}

void TChatService::ClientDisconnected(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo) {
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

void TChatService::ClientDisplaced(TCustomWinSocket&, TEasySocketInfo& SocketInfo) {
  Log::Write(Log::Level::Info, "login", "displaced: " + Log::Quote(SocketInfo.UserID()) + " by a newer login");
  SendIDinUse(SocketInfo);
}

void TChatService::ReceivePacket(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet) {
  const std::string name = "rp_" + std::string(Packet.Values("Code"));
  for (const CommandEntry& command : kCommands) {
    if (SameHandlerName(name, command.name)) {
      (this->*command.handler)(ASocket, SocketInfo, Packet);
      return;
    }
  }
}

void TChatService::rp_Login(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet) {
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
  if (userID.size() > FServer.Limits().maxUserIDLength) {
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

void TChatService::WipeLogin(TEasySocketInfo& SocketInfo, TStringList& Packet) {
  // The packet's text, its bytes as the framer cut them, and the buffers
  // that every receive passes through on its way there.
  Packet.Wipe();
  SocketInfo.Framer().WipeLastPacket();
  Scratch::WipeReceived();
}

void TChatService::CheckLoginLater(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, const std::string& UserID,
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
        FServer.EndAwait(*info);
      });
  if (!ticket) {
    RefuseLogin(SocketInfo, UserID);
    return;
  }
  FPendingLogins[info] = *ticket;
  FServer.Await(SocketInfo);
}

void TChatService::RefuseLogin(TEasySocketInfo& SocketInfo, std::string_view UserID) {
  // Without accounts a refusal sends nothing, as it always has.
  if (!FVerifier) return;
  // A flood of refusals is held back by the log; those it drops cost no text.
  Log::Write(Log::Level::Info, "login", [&] { return "login failed: " + Log::Quote(UserID); });
  SendLoginFailed(SocketInfo);
}

void TChatService::AcceptLogin(TEasySocketInfo& SocketInfo, const std::string& userID) {
  TEasySocketInfo* info = &SocketInfo;
  // The older connection's departure is announced before the new login.
  AskRouter(SocketInfo, [this, info, &userID](std::function<void()> answered) {
    FServer.Router().Claim(*info, userID, [this, info, userID, answered](const TClaimResult&) {
      FServer.SetUserID(*info, userID);
      FServer.SetLoggedIn(*info, true);
      Log::Write(Log::Level::Info, "login", "login: " + Log::Quote(userID));
      SendOkLogin(*info);
      SendUserIn(*info);
      answered();
    });
  });
}

void TChatService::AskRouter(TEasySocketInfo& SocketInfo,
                             const std::function<void(std::function<void()> Answered)>& Ask) {
  TEasySocketInfo* info = &SocketInfo;
  auto done = std::make_shared<bool>(false);
  Ask([this, info, done] {
    *done = true;
    FServer.EndAwait(*info);
  });
  if (!*done) FServer.Await(SocketInfo);
}

void TChatService::rp_Logout(TCustomWinSocket& ASocket, TEasySocketInfo&, TStringList&) { ASocket.Close(); }

void TChatService::rp_AskUserList(TCustomWinSocket&, TEasySocketInfo& SocketInfo, TStringList&) {
  // With accounts, who is here is for those who logged in.
  if (FVerifier && !SocketInfo.LoggedIn()) return;
  TEasySocketInfo* info = &SocketInfo;
  AskRouter(SocketInfo, [this, info](std::function<void()> answered) {
    FServer.Router().ListUsers(*info, [this, info, answered](std::vector<TUserEntry> users) {
      std::string listText;
      for (const TUserEntry& user : users)
        listText.append("UserID=").append(user.userID).append("\r\nUserName=").append(user.userName).append("\nend.\n");
      SendUserList(*info, listText);
      answered();
    });
  });
}

void TChatService::SendOkLogin(TEasySocketInfo& Info) { FServer.SendTo(&Info, UserNotice(Info, "OkLogin").Text()); }

void TChatService::SendUserIn(TEasySocketInfo& Info) {
  FServer.SendToOther(&Info, UserNotice(Info, "UserIn").Text());
}

void TChatService::SendUserOut(TEasySocketInfo& Info) { FServer.SendToOther(&Info, UserOutText(Info.UserID())); }

void TChatService::SendIDinUse(TEasySocketInfo& Info) {
  TStringList list;
  list.SetValues("Code", "IDinUse");
  // What waits goes first, so that a queue at its cap cannot keep the
  // notice out; the bytes on the wire are the same.
  FServer.Flush(Info);
  FServer.SendTo(&Info, list.Text());
  FServer.Flush(Info);
}

void TChatService::SendUserList(TEasySocketInfo& Info, std::string_view ListText) {
  TStringList list;
  list.SetValues("Code", "UserList");
  list.Add(ListText);
  FServer.SendTo(&Info, list.Text());
}

void TChatService::SendLoginFailed(TEasySocketInfo& Info) {
  TStringList list;
  list.SetValues("Code", "LoginFailed");
  FServer.SendTo(&Info, list.Text());
}

void TChatService::SetAccounts(std::shared_ptr<const TAccounts> accounts, unsigned failuresPerMinute) {
  FServer.SetRelayNeedsLogin(accounts != nullptr);
  if (!accounts) {
    // The logins being checked end refused, and their packets go on.
    const auto pending = std::exchange(FPendingLogins, {});
    for (const auto& [info, ticket] : pending) {
      FVerifier->Forget(ticket);
      SendLoginFailed(*info);
      FServer.EndAwait(*info);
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

bool TChatService::CheckLogin(std::string_view UserID, std::string_view Password) {
  return FAccounts->CheckLogin(UserID, Password);
}

void TChatService::Sweep() {
  for (int i = FServer.ClientCount() - 1; i >= 0; --i) {
    if (TEasySocketInfo* info = TEasyServerSocket::InfoOf(*FServer.Clients(i))) {
      info->ReleaseSpareMemory();
      info->CheckIdle();
    }
  }
  if (FVerifier) FVerifier->Prune();
  // The sweep's tick is the server's one regular wake-up. Queues keep their
  // memory between polls; here the empty ones give it back, and the process
  // returns to the system what has been freed since the last sweep. (The
  // broadcast log lets go of its chunks as soon as every queue has taken
  // them.)
  ReleaseFreedMemory();
}

void TChatService::Shutdown() {
  for (const auto& [info, ticket] : FPendingLogins) FVerifier->Forget(ticket);
  FPendingLogins.clear();
  if (FServer.ClientCount() > 0)
    Log::Write(Log::Level::Info, "close",
               "shutdown: closing " + Counted(static_cast<std::size_t>(FServer.ClientCount()), "connection") + ", " +
                   Counted(FServer.LoggedInCount(), "user") + " logged in");
}
