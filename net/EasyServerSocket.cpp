#include "net/EasyServerSocket.h"

#include <algorithm>

#include "platform/Limits.h"
#include "text/StringList.h"

TEasyServerSocket::TEasyServerSocket(EventLoop& loop)
    : FServerSocket(std::make_unique<TServerSocket>(loop)),
      FRelease(loop.AtEndOfEvent([this] { FDetached.clear(); })),
      FAnswer(loop.AtEndOfBatch([this] { AnswerDuePolls(); })) {
  using namespace std::placeholders;
  FServerSocket->OnClientConnect = std::bind(&TEasyServerSocket::HandleClientConnect, this, _1, _2);
  FServerSocket->OnClientDisconnect = std::bind(&TEasyServerSocket::HandleClientDisconnect, this, _1, _2);
  FServerSocket->OnClientRead = std::bind(&TEasyServerSocket::HandleClientRead, this, _1, _2);
  FServerSocket->OnClientError = std::bind(&TEasyServerSocket::HandleClientError, this, _1, _2, _3, _4);
}

TEasyServerSocket::~TEasyServerSocket() { Close(); }

void TEasyServerSocket::Open() { FServerSocket->SetActive(true); }

void TEasyServerSocket::Close() {
  FPollsDue.clear();
  std::fill(FAnswering.begin(), FAnswering.end(), nullptr);
  FServerSocket->SetActive(false);
  FRecords.clear();
}

void TEasyServerSocket::HandleClientConnect(TServerSocket&, TCustomWinSocket& Socket) {
  auto record = std::make_unique<TEasySocketInfo>(&Socket, &FUsers, &FBroadcasts, ++FConnectionsAccepted);
  TEasySocketInfo& info = *record;
  FRecords.emplace(&Socket, std::move(record));
  Socket.SetData(&info);
  if (OnClientConnected) OnClientConnected(*this, Socket, info);
}

void TEasyServerSocket::HandleClientDisconnect(TServerSocket&, TCustomWinSocket& Socket) {
  TEasySocketInfo* info = Detach(Socket);
  if (!info) return;
  if (OnClientDisconnected) OnClientDisconnected(*this, Socket, *info);
  info->SetLoggedIn(false);
}

void TEasyServerSocket::HandleClientError(TServerSocket&, TCustomWinSocket& Socket, TErrorEvent,
                                          int& ErrorCode) {
  ErrorCode = 0;
  Detach(Socket);
}

void TEasyServerSocket::HandleClientRead(TServerSocket&, TCustomWinSocket& Socket) {
  TEasySocketInfo* info = InfoOf(Socket);
  if (!info) return;
  try {
    info->Touch();
    // A poll from an earlier batch (a nested loop ran this one) is answered
    // before anything later from the same client.
    if (info->PollDue) {
      std::erase(FPollsDue, info);
      info->AnswerPoll();
      if (InfoOf(Socket) != info) return;
    }
    const std::string_view data = Socket.ReceiveText();
    if (InfoOf(Socket) != info) return;
    info->AppendReceived(data);
    std::string_view packet;
    while (info->ExtractPacket(packet)) {
      if (!HandlePacket(Socket, *info, packet)) break;
    }
    if (InfoOf(Socket) != info) return;
    info->DiscardTaken();
    // A client that never sends the terminator would fill our memory.
    if (info->RecvBuffer().size() > Limits::kMaxRecvBuffer) Socket.Close();
  } catch (...) {
    // A failure while reading ends this connection and goes no further.
    try {
      Socket.Close();
    } catch (...) {
    }
  }
}

bool TEasyServerSocket::HandlePacket(TCustomWinSocket& Socket, TEasySocketInfo& Info,
                                     std::string_view Packet) {
  if (Packet.empty()) {
    Info.PollDue = true;
    FPollsDue.push_back(&Info);
    return false;  // later packets wait for the next readable event
  }
  TStringList list;
  list.SetText(Packet);
  const std::string_view sendTo = list.Values("SendTo");
  if (sendTo == "All") {
    SendToAll(list.Text());
  } else if (sendTo == "Other") {
    SendToOther(&Info, list.Text());
  } else if (sendTo == "UserID") {
    SendToUser(list.Values("SendTo.UserID"), list.Text());
  }
  // Its own copy may have passed the sender's queue cap and closed it: a
  // closed connection runs no command.
  if (InfoOf(Socket) != &Info) return false;
  if (OnReceivePacket) OnReceivePacket(*this, Socket, Info, list);
  // A command may have closed this connection (a logout, for one).
  return InfoOf(Socket) == &Info;
}

void TEasyServerSocket::AnswerDuePolls() {
  // A nested loop run from a handler below adds to FPollsDue; the walk here
  // answers those too.
  if (FAnsweringPolls) return;
  FAnsweringPolls = true;
  while (!FPollsDue.empty()) {
    // Walked from a vector of its own by index: an answer that fails closes
    // its connection, and the events of the close may detach records, which
    // Detach blanks out here.
    FAnswering.swap(FPollsDue);
    for (std::size_t i = 0; i < FAnswering.size(); ++i) {
      TEasySocketInfo* info = FAnswering[i];
      if (!info || !info->PollDue) continue;
      try {
        info->AnswerPoll();
      } catch (...) {
        try {
          info->Socket->Close();
        } catch (...) {
        }
      }
    }
    FAnswering.clear();
  }
  FAnsweringPolls = false;
}

void TEasyServerSocket::SendTo(TEasySocketInfo* Info, std::string_view Text) {
  if (Info) Info->QueueText(Text);
}

void TEasyServerSocket::SendToAll(std::string_view Text) { SendToOther(nullptr, Text); }

void TEasyServerSocket::SendToOther(TEasySocketInfo* Except, std::string_view Text) {
  const bool exceptListens = Except && Except->Listening();
  if (FBroadcasts.Listeners() == (exceptListens ? 1 : 0)) return;  // nobody to reach
  const std::size_t bytes = Text.size() + 1;
  // Only when the bound says some queue may pass its cap is the exact answer
  // worth a walk; a queue that does pass takes the walk's own order.
  if (FBroadcasts.MayPass(bytes, Limits::kMaxSendBuffer)) {
    const ListenerScan scan = ScanListeners(Except);
    FBroadcasts.SetReachBound(scan.reach);
    if (FBroadcasts.Passes(scan.reachOfOthers, bytes, Limits::kMaxSendBuffer)) {
      QueueForEachListener(Except, Text);
      DropTakenBroadcasts();
      return;
    }
  }
  const TBroadcastLog::Position start = FBroadcasts.Append(Text);
  if (exceptListens) Except->SkipBroadcast(start);
  if (FBroadcasts.WantsDrop()) DropTakenBroadcasts();
}

void TEasyServerSocket::QueueForEachListener(const TEasySocketInfo* Except, std::string_view Text) {
  const auto& connections = FServerSocket->ConnectionList();
  for (std::size_t i = connections.size(); i-- > 0;) {
    TEasySocketInfo* info = InfoOf(*connections[i]);
    if (info && info->LoggedIn() && info != Except) SendTo(info, Text);
  }
}

TEasyServerSocket::ListenerScan TEasyServerSocket::ScanListeners(const TEasySocketInfo* except) const {
  ListenerScan scan;
  scan.oldest = FBroadcasts.End();
  for (const auto& connection : FServerSocket->ConnectionList()) {
    const TEasySocketInfo* info = InfoOf(*connection);
    if (!info || !info->Listening()) continue;
    const std::int64_t reach = info->QueueReach();
    scan.reach = std::max(scan.reach, reach);
    if (info != except) scan.reachOfOthers = std::max(scan.reachOfOthers, reach);
    scan.oldest = std::min(scan.oldest, info->BroadcastsFrom());
  }
  return scan;
}

void TEasyServerSocket::DropTakenBroadcasts() {
  const ListenerScan scan = ScanListeners(nullptr);
  FBroadcasts.SetReachBound(scan.reach);
  FBroadcasts.DropBefore(scan.oldest);
}

void TEasyServerSocket::ReleaseSpareMemory() {
  DropTakenBroadcasts();
  FBroadcasts.ReleaseSpareMemory();
}

void TEasyServerSocket::SendToUser(std::string_view UserID, std::string_view Text) {
  SendTo(FindUser(UserID), Text);
}

TEasySocketInfo* TEasyServerSocket::FindUser(std::string_view UserID) const { return FUsers.Newest(UserID); }

TEasySocketInfo* TEasyServerSocket::Detach(TCustomWinSocket& socket) {
  auto* info = InfoOf(socket);
  if (!info) return nullptr;
  socket.SetData(nullptr);
  // A record may be listed with its poll already answered by a Flush.
  info->PollDue = false;
  std::erase(FPollsDue, info);
  std::replace(FAnswering.begin(), FAnswering.end(), info, static_cast<TEasySocketInfo*>(nullptr));
  info->LeaveServer();
  auto node = FRecords.extract(&socket);
  FDetached.push_back(std::move(node.mapped()));
  return info;
}
