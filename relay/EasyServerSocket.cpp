#include "relay/EasyServerSocket.h"

#include <exception>
#include <optional>
#include <utility>

#include "relay/FailureClose.h"
#include "relay/LocalRouter.h"
#include "text/StringList.h"

TEasyServerSocket::TEasyServerSocket(EventLoop& loop, const TServerLimits& limits, const RouterFactory& makeRouter)
    : FLimits(limits),
      FServerSocket(std::make_unique<TServerSocket>(loop)),
      FRouter(makeRouter ? makeRouter(*FServerSocket, FLimits, FCounters)
                         : std::make_unique<TLocalRouter>(*FServerSocket, FLimits, FCounters)),
      FPacing(std::make_unique<TSenderPacing>(loop, FLimits, FCounters, *FRouter,
                                              [this](TEasySocketInfo& info) { Resume(info); })),
      FDelivery(std::make_unique<TOutputDelivery>(*FRouter, [this](TEasySocketInfo& info) { Resume(info); })),
      FServeResumed(loop, [this] { ServeResumed(); }) {
  using namespace std::placeholders;
  SetLimits(limits);
  FRouter->SetDisplacedNotice([this](TEasySocketInfo& info) {
    if (OnClientDisplaced) OnClientDisplaced(*this, *info.Socket, info);
  });
  FServerSocket->OnClientConnect = std::bind(&TEasyServerSocket::HandleClientConnect, this, _1, _2);
  FServerSocket->OnClientClose = std::bind(&TEasyServerSocket::HandleClientClose, this, _1, _2);
  FServerSocket->OnClientDisconnect = std::bind(&TEasyServerSocket::HandleClientDisconnect, this, _1, _2);
  FServerSocket->OnClientRead = std::bind(&TEasyServerSocket::HandleClientRead, this, _1, _2);
  FServerSocket->OnClientError = std::bind(&TEasyServerSocket::HandleClientError, this, _1, _2, _3, _4);
  FServerSocket->OnClientRemoved = std::bind(&TEasyServerSocket::HandleClientRemoved, this, _1, _2);
  FServerSocket->OnClientDrained = std::bind(&TEasyServerSocket::HandleClientDrained, this, _1, _2);
  FServerSocket->EvictionCandidate = [this](TServerSocket&) -> TCustomWinSocket* {
    // One whose login is being checked is passed over while others remain.
    TEasySocketInfo* info = FStrangers.FindIf([](const TEasySocketInfo& i) { return !i.Input.awaiting; });
    if (!info) info = FStrangers.Front();
    return info ? info->Socket : nullptr;
  };
  FServerSocket->OnTurnEnd = [this](TServerSocket&) {
    // A queue that was answered may have held senders back.
    if (FDelivery->AnswerDuePolls()) FPacing->ResumeHeld();
    FDelivery->PushQueued();
  };
}

TEasyServerSocket::~TEasyServerSocket() { Close(); }

void TEasyServerSocket::Open() { FServerSocket->SetActive(true); }

void TEasyServerSocket::Close() {
  FDelivery->Clear();
  FResume.Clear();
  FPacing->Clear();
  // Every connection is freed, and its record with it (HandleClientRemoved).
  FServerSocket->SetActive(false);
  FDelivery->ForgetModes();
}

int TEasyServerSocket::AddListener(int port, TServerSocket::TransportFactory factory, TDelivery delivery) {
  const int listener = FServerSocket->AddListener(port, std::move(factory));
  FDelivery->SetMode(listener, delivery);
  return listener;
}

void TEasyServerSocket::SetLimits(const TServerLimits& limits) {
  FLimits = limits;
  FServerSocket->SetMaxUnsentOutput(FLimits.maxUnsentOutput);
  FServerSocket->SetMaxClients(FLimits.maxClients);
  FServerSocket->SetMaxClientsPerAddress(FLimits.ClientsPerAddress());
}

void TEasyServerSocket::HandleClientConnect(TServerSocket&, TCustomWinSocket& Socket) {
  const bool pushed = FDelivery->Pushes(Socket.Listener());
  auto record = std::make_unique<TEasySocketInfo>(&Socket, &FLimits, ++FConnectionsAccepted,
                                                  pushed ? &FDelivery->PushList() : nullptr, &FStrangers);
  TEasySocketInfo& info = *record;
  if (pushed) FDelivery->AddPushed(info);
  FPacing->Start(info);
  info.RecordIndex = FRecords.size();
  FRecords.push_back(std::move(record));
  Socket.SetData(&info);
  if (OnClientConnected) OnClientConnected(*this, Socket, info);
}

// The connection is closing: from now on nothing routes to it, its queue is
// gone, and it waits on no list. Its departure comes later.
void TEasyServerSocket::HandleClientClose(TServerSocket&, TCustomWinSocket& Socket) {
  auto* info = static_cast<TEasySocketInfo*>(Socket.Data());
  if (!info) return;
  info->PollDue = false;
  FPacing->Unpause(*info);
  info->LeaveWorkLists();
  const bool listened = info->LoggedIn();
  FRouter->Leave(*info);
  info->LeaveServer();
  // A full queue that held senders back may be the one that left.
  if (listened) FPacing->ResumeHeld();
}

void TEasyServerSocket::HandleClientDisconnect(TServerSocket&, TCustomWinSocket& Socket) {
  auto* info = static_cast<TEasySocketInfo*>(Socket.Data());
  if (!info) return;
  if (OnClientDisconnected) OnClientDisconnected(*this, Socket, *info);
  FRouter->Departed(*info);
  // Out of routing since its close.
  info->SetLoggedIn(false);
}

// The peer is gone (a reset): its departure is announced like any other.
// What it sent before is handled first, in order, as far as it came whole.
void TEasyServerSocket::HandleClientError(TServerSocket&, TCustomWinSocket& Socket, TErrorEvent, int& ErrorCode) {
  ErrorCode = 0;
  TEasySocketInfo* info = InfoOf(Socket);
  // One waiting for a verdict is gone, and so is what it waited for.
  if (!info || !info->Framer().HasPacket() || info->Input.awaiting) return;
  Socket.KeepOpen();
  info->Input.ended = true;
  Resume(*info);
}

void TEasyServerSocket::HandleClientRemoved(TServerSocket&, TCustomWinSocket& Socket) {
  auto* info = static_cast<TEasySocketInfo*>(Socket.Data());
  if (!info) return;
  Socket.SetData(nullptr);
  // A shutdown frees records that never closed.
  FRouter->Leave(*info);
  // The last record takes the freed place, here and among the pushed.
  if (info->Pushed()) FDelivery->RemovePushed(*info);
  const std::size_t index = info->RecordIndex;
  std::swap(FRecords[index], FRecords.back());
  FRecords[index]->RecordIndex = index;
  FRecords.pop_back();
}

void TEasyServerSocket::HandleClientRead(TServerSocket&, TCustomWinSocket& Socket) {
  TEasySocketInfo* info = InfoOf(Socket);
  if (!info) return;
  // Every readable event counts as activity, whatever it carries.
  info->Touch();
  try {
    const std::string_view data = Socket.ReceiveText();
    if (Socket.Closing()) return;
    info->AppendReceived(data);
    // Frames the transport handled itself (pings) cost what packets of
    // their size would: otherwise they would be free to send.
    const TUnseenInput unseen = Socket.TakeUnseenInput();
    TSenderPacing::Charge(*info, unseen.bytes + unseen.frames * FLimits.packetCost);
  } catch (...) {
    CloseAfterFailure(Socket, std::current_exception());
    return;
  }
  if (info->Input.awaiting) {
    ReadWhileAwaiting(*info);
    return;
  }
  Serve(*info);
}

void TEasyServerSocket::Serve(TEasySocketInfo& Info) {
  if (Info.Input.inSlice) return;
  try {
    ServeSlice(Info);
  } catch (...) {
    // A failure while handling input ends this connection and goes no further.
    CloseAfterFailure(*Info.Socket, std::current_exception());
  }
}

void TEasyServerSocket::ServeSlice(TEasySocketInfo& Info) {
  TCustomWinSocket& socket = *Info.Socket;
  TEasySocketInfo::TInputState& input = Info.Input;
  if (socket.Closing() || Info.PollDue || Info.Pacing.paused || input.awaiting || input.outputHeld) return;
  // A client that does not read what it is sent is not served until it
  // has: its polls would only pile up answers.
  if (socket.PendingOutput() > kHeldOutput) {
    input.outputHeld = true;
    socket.SetReading(false);
    return;
  }
  input.inSlice = true;
  struct SliceEnd {
    bool& flag;
    ~SliceEnd() { flag = false; }
  } sliceEnd{input.inSlice};

  if (!FPacing->HeldRelayMayGo(Info)) return;
  // What a broken connection had received is finished without pacing. One
  // reading of the clock serves the slice.
  const bool paced = FLimits.senderBytesPerSecond > 0 && !input.ended;
  const std::uint64_t now = paced ? FPacing->Now() : 0;
  for (;;) {
    if (paced) {
      const TSenderPacing::TVerdict verdict = FPacing->MayGo(Info, now);
      if (verdict == TSenderPacing::TVerdict::Flooding) {
        socket.Close(TCloseCause::Flooding);
        return;
      }
      if (verdict == TSenderPacing::TVerdict::Paused) return;
    }
    std::string_view packet;
    if (!Info.ExtractPacket(packet)) break;
    if (HandlePacket(Info, packet) == Next::Stop) return;
  }

  // Every complete packet is handled.
  if (socket.Closing()) return;
  Info.DiscardTaken();
  // A client that never sends the terminator would fill our memory.
  if (Info.RecvBuffer().size() > FLimits.maxRecvBuffer) {
    socket.Close(TCloseCause::ReceiveCap);
    return;
  }
  if (socket.Broken() || input.ended) {
    socket.Close();
    return;
  }
  socket.SetReading(true);
}

TEasyServerSocket::Next TEasyServerSocket::HandlePacket(TEasySocketInfo& Info, std::string_view Packet) {
  TCustomWinSocket& socket = *Info.Socket;
  // A poll costs nothing: it is how a client drains what others send it,
  // and one is answered per turn at most.
  if (Packet.empty()) {
    // What the client relayed before must be in its answer: through a
    // shared order, the poll waits until that is in place.
    if (FRouter->AwaitOwnRelays(Info, [this, &Info] { EndAwait(Info); })) {
      Info.Framer().PutBack();
      Await(Info);
      ReadWhileAwaiting(Info);
      return Next::Stop;
    }
    ++FCounters.packetsReceived;
    ++FCounters.polls;
    Info.PollDue = true;
    FDelivery->PollDue(Info);
    // Packets behind the poll wait for its answer, and the socket is not
    // read meanwhile, so that they keep their order and TCP paces the client.
    if (Info.Framer().HasPacket()) socket.SetReading(false);
    return Next::Stop;
  }
  TStringList list;
  list.SetText(Packet);
  const std::string_view sendTo = list.Values("SendTo");
  std::optional<TRoute> route;
  std::string_view userID;
  if (sendTo == "All") {
    route = TRoute::All;
  } else if (sendTo == "Other") {
    route = TRoute::Other;
  } else if (sendTo == "UserID") {
    route = TRoute::User;
    userID = list.Values("SendTo.UserID");
  }
  if (route && FRelayNeedsLogin && !Info.LoggedIn()) {
    ++FCounters.strangerRelays;
    route.reset();
  }
  if (route) {
    const std::size_t bytes = list.Text().size() + 1;
    if (FPacing->HoldRelay(Info, *route, userID, bytes)) {
      Info.Framer().PutBack();
      return Next::Stop;
    }
  }
  // A held packet is counted once, when it is handled at last.
  ++FCounters.packetsReceived;
  TSenderPacing::Charge(Info, Packet.size() + FLimits.packetCost);
  if (route) FRouter->Relay(Info, *route, userID, list.Text());
  // Its own copy may have passed the sender's queue cap and closed it: a
  // closed connection runs no command.
  if (socket.Closing()) return Next::Stop;
  // A command pays for what it queues for its sender (a user list, for
  // one), so that a few bytes cannot make the server send megabytes.
  const std::size_t queuedBefore = Info.QueuedSize();
  if (OnReceivePacket) OnReceivePacket(*this, socket, Info, list);
  if (Info.QueuedSize() > queuedBefore) TSenderPacing::Charge(Info, Info.QueuedSize() - queuedBefore);
  // A command may have closed this connection (a logout, for one).
  if (socket.Closing()) return Next::Stop;
  if (Info.Input.awaiting) {
    ReadWhileAwaiting(Info);
    return Next::Stop;
  }
  return Next::Packet;
}

void TEasyServerSocket::SetUserID(TEasySocketInfo& Info, std::string_view UserID) {
  if (UserID == Info.UserID()) return;
  const std::string old = Info.UserID();
  Info.SetUserID(UserID);
  if (Info.LoggedIn() && !Info.Socket->Closing()) FRouter->Renamed(Info, old);
}

void TEasyServerSocket::SetLoggedIn(TEasySocketInfo& Info, bool LoggedIn) {
  if (LoggedIn == Info.LoggedIn()) return;
  Info.SetLoggedIn(LoggedIn);
  if (Info.Socket->Closing()) return;
  if (LoggedIn)
    FRouter->Join(Info);
  else
    FRouter->Leave(Info);
}

void TEasyServerSocket::Flush(TEasySocketInfo& Info) { FDelivery->Flush(Info); }

void TEasyServerSocket::AnswerPoll(TEasySocketInfo& Info) { FDelivery->AnswerPoll(Info); }

void TEasyServerSocket::ReadWhileAwaiting(TEasySocketInfo& Info) {
  Info.Socket->SetWatchingHangUp(true);
  Info.Socket->SetReading(Info.RecvBuffer().size() <= FLimits.maxRecvBuffer);
}

void TEasyServerSocket::EndAwait(TEasySocketInfo& Info) {
  if (!Info.Input.awaiting) return;
  Info.Input.awaiting = false;
  Info.Socket->SetWatchingHangUp(false);
  Resume(Info);
}

void TEasyServerSocket::Resume(TEasySocketInfo& Info) {
  // A closed record is freed at the end of the turn: it must not wait on
  // the list for the next.
  if (Info.Socket->Closing()) return;
  FPacing->Unpause(Info);
  if (Info.ResumeLink().Linked()) return;
  FResume.PushBack(Info);
  FServeResumed.Request();
}

void TEasyServerSocket::ServeResumed() {
  // A record that closes meanwhile leaves the list, and one resumed again
  // goes on the list for the next turn.
  TEasySocketInfo::ResumeList resumed;
  resumed.TakeAll(FResume);
  while (TEasySocketInfo* info = resumed.PopFront()) Serve(*info);
}

void TEasyServerSocket::HandleClientDrained(TServerSocket&, TCustomWinSocket& Socket) {
  TEasySocketInfo* info = InfoOf(Socket);
  if (!info) return;
  FDelivery->Drained(*info);
  if (info->Input.outputHeld) {
    info->Input.outputHeld = false;
    Resume(*info);
  }
}
