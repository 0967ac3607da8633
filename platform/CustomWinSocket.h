#pragma once

#include <cstddef>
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
  // The bytes waiting on the connection, received in one call; empty when
  // none wait, when the connection is closed, or when the receive failed.
  std::string ReceiveText();

  bool Connected() const { return state_ != State::Closed; }
  int SocketHandle() const { return handle_; }
  // Bytes handed to SendText that the socket has not taken yet.
  std::size_t PendingOutput() const { return output_.size() - outputSent_; }

 private:
  friend class TServerSocket;
  enum class State { Open, Closing, Closed };

  void Ready(std::uint32_t events);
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
  // Bytes known to wait, counted when the read event was raised.
  std::size_t readable_ = 0;
  bool readSinceEvent_ = false;
  bool readArmed_ = true;
  WatchHandle watch_;
};
