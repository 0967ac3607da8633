#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/EventLoop.h"

class TServerSocket;

// What a connection failure came with.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// One accepted TCP connection. Created and owned by its TServerSocket, which
// keeps it in its connection list until the end of the event that closed it.
class TCustomWinSocket {
 public:
  TCustomWinSocket(TServerSocket& server, int handle);
  ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // The record slot: written only by the component that owns the records;
  // the server socket never changes it.
  void* Data() const { return data_; }
  void SetData(void* data) { data_ = data; }

  // Raises the disconnect event, then closes the socket; does nothing when
  // the connection is closed or its closing is under way.
  void Close();
  // Writes what the socket takes now and keeps the rest, in order, until the
  // socket can take more. Sends nothing on a closed connection.
  void SendText(std::string_view text);
  // SendText for the pieces one after another, handed to one send. Every
  // piece is read before any event is raised (the error and close events of
  // a failed send, the close at the unsent-output cap), so views into
  // buffers that an event handler may change are safe here; keep it so.
  void SendPieces(std::initializer_list<std::string_view> pieces);
  // The bytes waiting on the connection, received in one call; empty when
  // none wait, when the connection is closed, or when the receive failed.
  // The view stays valid until the next receive on any connection.
  std::string_view ReceiveText();

  bool Connected() const { return state_ != State::Closed; }
  int SocketHandle() const { return handle_; }
  // Bytes handed to SendText that the socket has not taken yet.
  std::size_t PendingOutput() const { return output_.size() - outputSent_; }

 private:
  friend class TServerSocket;
  enum class State { Open, Closing, Closed };

  void Ready(std::uint32_t events);
  static std::span<char> ScratchBuffer();
  // One receive or send, retried when a signal interrupts it.
  ssize_t Receive(std::span<char> into);
  ssize_t Send(std::string_view bytes);
  ssize_t SendGathered(std::initializer_list<std::string_view> pieces);
  void WriteOutput();
  void Fail(TErrorEvent event, int code);
  void UpdateWatch();
  // Drains and closes the descriptor, dropping unsent output; no events.
  void Release();

  TServerSocket& server_;
  int handle_;
  State state_ = State::Open;
  void* data_ = nullptr;
  std::string output_;
  std::size_t outputSent_ = 0;
  // Received when the read event was raised, not yet handed out.
  std::string_view received_;
  // Received bytes that a read event left untaken; handed out first.
  std::string unread_;
  bool readArmed_ = true;
  WatchHandle watch_;
};
