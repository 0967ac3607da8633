#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/AccountCheck.h"
#include "auth/LoginVerifier.h"
#include "relay/EasyServerSocket.h"

class EventLoop;
class TStringList;

// The chat service: the greeting, the commands a client calls, the login
// (check, claim, displacement, acceptance), the notices the server composes
// on its own account and the idle sweep. It answers the packet server's
// events, which its owner binds to it, and uses that server; it knows no
// window and no listener beyond the one a connection came in by.
class TChatService {
 public:
  // Logins are checked by accounts, or accepted when none is given.
  TChatService(EventLoop& Loop, TEasyServerSocket& Server, std::unique_ptr<TAccountCheck> Accounts = nullptr);
  ~TChatService();
  TChatService(const TChatService&) = delete;
  TChatService& operator=(const TChatService&) = delete;

  // Whether connections of a listener go without the greeting: a browser's
  // WebSocket would take the policy document for a message. Unset, every
  // connection is greeted.
  std::function<bool(int Listener)> IsQuietListener;

  // The packet server's events.
  void ClientConnected(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo);
  void ClientDisconnected(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo);
  void ClientDisplaced(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo);
  void ReceivePacket(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, TStringList& Packet);
  // The idle sweep: every connection gives back its spare memory and is
  // closed if it has been silent too long, newest first; then the process
  // returns what has been freed.
  void Sweep();
  // Before the server closes: the logins being checked are forgotten, and
  // what is closed is told once, since those connections raise no departure.
  void Shutdown();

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

  // The cross-domain policy that every new connection receives at once, so
  // that socket clients hosted in a browser plug-in may talk to the server.
  static constexpr std::string_view kPolicy{
      "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"*\" />"
      "</cross-domain-policy>\n\0",
      92};

 private:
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
  // With accounts, the login's password goes from every buffer of ours it
  // passed through, once the check has its own copy.
  void WipeLogin(TEasySocketInfo& SocketInfo, TStringList& Packet);
  // With accounts on: starts the check, and holds the connection's later
  // packets until its verdict.
  void CheckLoginLater(TCustomWinSocket& ASocket, TEasySocketInfo& SocketInfo, const std::string& UserID,
                       std::string_view Password);

  EventLoop& FLoop;
  TEasyServerSocket& FServer;
  std::unique_ptr<TAccountCheck> FAccounts;
  std::unique_ptr<TLoginVerifier> FVerifier;
  // The records whose login is being checked, with their checks.
  std::unordered_map<TEasySocketInfo*, TLoginVerifier::Ticket> FPendingLogins;
};
