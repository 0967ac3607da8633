#include "net/EasyServerSocket.h"

#include "platform/Limits.h"

TEasyServerSocket::TEasyServerSocket(EventLoop& loop)
    : FServerSocket(std::make_unique<TServerSocket>(loop)),
      FRelease(loop.AtEndOfEvent([this] { FDetached.clear(); })) {
  using namespace std::placeholders;
  FServerSocket->OnClientConnect = std::bind(&TEasyServerSocket::HandleClientConnect, this, _1, _2);
  FServerSocket->OnClientDisconnect = std::bind(&TEasyServerSocket::HandleClientDisconnect, this, _1, _2);
  FServerSocket->OnClientRead = std::bind(&TEasyServerSocket::HandleClientRead, this, _1, _2);
  FServerSocket->OnClientError = std::bind(&TEasyServerSocket::HandleClientError, this, _1, _2, _3, _4);
}

TEasyServerSocket::~TEasyServerSocket() { Close(); }

void TEasyServerSocket::Open() { FServerSocket->SetActive(true); }

void TEasyServerSocket::Close() {
  FServerSocket->SetActive(false);
  FRecords.clear();
}

void TEasyServerSocket::HandleClientConnect(TServerSocket&, TCustomWinSocket& Socket) {
  auto record = std::make_unique<TEasySocketInfo>(&Socket);
  TEasySocketInfo& info = *record;
  FRecords.emplace(&Socket, std::move(record));
  Socket.SetData(&info);
  if (OnClientConnected) OnClientConnected(*this, Socket, info);
}

void TEasyServerSocket::HandleClientDisconnect(TServerSocket&, TCustomWinSocket& Socket) {
  TEasySocketInfo* info = Detach(Socket);
  if (!info) return;
  if (OnClientDisconnected) OnClientDisconnected(*this, Socket, *info);
  info->LoggedIn = false;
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
    const std::string data = Socket.ReceiveText();
    if (InfoOf(Socket) != info) return;
    info->AppendReceived(data);
    // A client that never sends the terminator would fill our memory.
    if (info->RecvBuffer.size() > Limits::kMaxRecvBuffer) Socket.Close();
  } catch (...) {
    // A failure while reading ends this connection and goes no further.
    try {
      Socket.Close();
    } catch (...) {
    }
  }
}

TEasySocketInfo* TEasyServerSocket::Detach(TCustomWinSocket& socket) {
  auto* info = InfoOf(socket);
  if (!info) return nullptr;
  socket.SetData(nullptr);
  auto node = FRecords.extract(&socket);
  FDetached.push_back(std::move(node.mapped()));
  return info;
}
