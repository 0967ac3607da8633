#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/AccountCheck.h"
#include "loop/Application.h"
#include "shell/_fmMain.h"
#include "tests/chat/WebWire.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackClient.h"

// The chat server in this process, listening on an ephemeral loopback port,
// driven by the test's own steps of its loop. Failures that reach the
// application's reporting fail the test: the packet server is meant to
// swallow its own.
class ChatServer {
 public:
  explicit ChatServer(std::unique_ptr<TAccountCheck> accounts = nullptr,
                      const TEasyServerSocket::RouterFactory& makeRouter = {});
  // One of several servers on one application and loop, as the nodes of a
  // cluster in one process; their owner checks for leaked descriptors.
  ChatServer(TApplication& application, const TEasyServerSocket::RouterFactory& makeRouter);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  EventLoop& Loop() { return application_->Loop(); }
  TfmMain& Main() { return *main_; }
  TEasyServerSocket& Packets() { return *main_->ServerSocket; }
  TChatService& Service() { return main_->Service(); }

  // The caps alone: no backpressure holds a flood back and no throttle
  // slows it, so that it meets the caps at once.
  static TServerLimits WithoutPacing();

  // A new client, once the server has accepted it and its greeting has
  // arrived and been taken.
  support::LoopbackClient Connect(support::LoopbackClient::Options options = {});
  // Logs in and takes the OkLogin answer, which must be all there is.
  void LogIn(support::LoopbackClient& client, std::string_view userID);
  support::LoopbackClient ConnectAs(std::string_view userID, support::LoopbackClient::Options options = {});

  // Opens the web listener, on an ephemeral port, beside the chat port.
  void OpenWebListener();
  // A WebSocket user of the web listener: upgraded, logged in, and its
  // OkLogin taken.
  support::LoopbackClient ConnectWeb(std::string_view userID, support::LoopbackClient::Options options = {});
  // Steps the loop until count frames have come to a WebSocket client, or
  // its connection has ended; returns the whole frames that came.
  std::vector<webwire::Frame> ReadFrames(support::LoopbackClient& client, std::size_t count);

  // Sends bytes, which should end in a poll, and returns the first poll
  // answer that comes back, its closing 0x07 included.
  std::string Exchange(support::LoopbackClient& client, std::string_view bytes);
  std::string Poll(support::LoopbackClient& client);
  // Steps the loop, without sending anything, until count poll answers have
  // arrived; returns them, each with its closing 0x07.
  std::vector<std::string> ReadAnswers(support::LoopbackClient& client, std::size_t count);
  // Steps the loop, sending what the client still holds, until the server
  // has ended the connection; returns every byte that arrived before the end.
  std::string ReadUntilEnd(support::LoopbackClient& client);
  // Steps the loop until the server's connection list has count entries.
  void AwaitClientCount(int count);

  // The user IDs of the logged-in records, in connection list order.
  std::vector<std::string> LoggedInUsers();

  // Every packet raised to the chat service, as its parsed lines, in order.
  const std::vector<std::vector<std::string>>& RaisedPackets() const { return raised_; }

 private:
  void Start();

  // Declared first so that it is checked after everything else has gone.
  // Servers that share an application are checked together, by their owner.
  std::optional<support::DescriptorLeakCheck> leakCheck_;
  std::unique_ptr<TApplication> ownApplication_;
  TApplication* application_;
  std::unique_ptr<TfmMain> main_;
  std::vector<std::vector<std::string>> raised_;
};
