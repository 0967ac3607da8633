#include "app/_fmMain.h"

TfmMain::TfmMain(TApplication& application)
    : moMsg(std::make_unique<TMemo>()),
      Timer(std::make_unique<TTimer>(application.Loop())),
      ServerSocket(std::make_unique<TEasyServerSocket>(application.Loop())) {
  using namespace std::placeholders;
  Timer->SetInterval(kSweepIntervalMs);
  Timer->OnTimer = std::bind(&TfmMain::TimerTimer, this, _1);
  ServerSocket->SetPort(kPort);
  ServerSocket->OnClientConnected = std::bind(&TfmMain::ServerSocketClientConnected, this, _1, _2, _3);
  ServerSocket->OnClientDisconnected =
      std::bind(&TfmMain::ServerSocketClientDisconnected, this, _1, _2, _3);
}

TfmMain::~TfmMain() {
  moMsg.reset();
  ServerSocket.reset();
  Timer.reset();
}

void TfmMain::FormCreate() { ServerSocket->Open(); }

void TfmMain::FormDestroy() { ServerSocket->Close(); }

void TfmMain::ServerSocketClientConnected(TEasyServerSocket&, TCustomWinSocket& ASocket,
                                          TEasySocketInfo&) {
  ASocket.SendText(kPolicy);
}

void TfmMain::ServerSocketClientDisconnected(TEasyServerSocket&, TCustomWinSocket&, TEasySocketInfo&) {}

void TfmMain::TimerTimer(TTimer&) {
  for (int i = ServerSocket->ClientCount() - 1; i >= 0; --i) {
    if (TEasySocketInfo* info = TEasyServerSocket::InfoOf(*ServerSocket->Clients(i))) info->CheckIdle();
  }
}
