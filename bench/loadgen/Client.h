#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Codec.h"

class Worker;

// One connection of the load generator and what it does with it. A client
// belongs to one worker thread and is only touched from there; the shapes
// derive from it and react to the events its codec decodes.
class Client {
 public:
  Client(Worker& worker, Target target, bool resp3 = false);
  Client(Worker& worker, std::unique_ptr<Codec> codec);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called once the admission lets this client begin.
  virtual void Start() = 0;
  virtual void OnTimer() {}
  // Something this client waits for may have changed (a phase, a window).
  virtual void OnWake() {}
  // Runs after the batch of readiness in which Defer was asked for.
  virtual void OnDeferred() {}

  void HandleIo(std::uint32_t events);

  // When the worker is to call OnTimer; 0 when no timer is set.
  std::int64_t timerDue = 0;

 protected:
  virtual void OnEvent(const Event& event) = 0;
  // Every event of one read has been handed over.
  virtual void OnReadDone() {}
  // The socket took all the bytes that were waiting to go out.
  virtual void OnWritable() {}
  // The connection ended without this client asking: refused, reset or
  // closed by the server.
  virtual void OnLost() {}

  void Connect();
  void Disconnect();
  bool Connected() const { return fd_ >= 0; }
  // Bytes appended here leave with the next Flush.
  std::string& Out() { return out_; }
  void Flush();
  std::size_t Unsent() const { return out_.size() - outSent_; }
  Codec& Wire() { return *codec_; }
  const Codec& Wire() const { return *codec_; }
  Worker& Home() { return worker_; }
  // Tells the admission, once, that this client's setup is over.
  void Settle();

 private:
  void FinishConnect();
  void ReadAvailable();
  void Decode(std::string_view bytes);
  void Lose();
  void UpdateWatch();

  Worker& worker_;
  std::unique_ptr<Codec> codec_;
  int fd_ = -1;
  bool connecting_ = false;
  bool wantWrite_ = false;
  bool settled_ = false;
  std::string in_;
  std::string out_;
  std::size_t outSent_ = 0;
};
