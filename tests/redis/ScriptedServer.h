#pragma once

#include <string>
#include <string_view>

// The server's side played by the test: a listening socket on 127.0.0.1
// that accepts one client, reads what it sent and answers by hand, or
// never answers. Nothing blocks, so a test interleaves it with steps of the
// loop.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  // Takes the client waiting, if one does; true once there is one.
  bool Accept();
  // Everything the client sent so far.
  const std::string& Received();
  void Send(std::string_view bytes);
  void CloseClient();

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::string received_;
};
