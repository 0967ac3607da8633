#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Codec.h"

typedef struct ssl_st SSL;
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
  // Reads on where an earlier read stopped with bytes left inside TLS, of
  // which the socket's readiness says nothing.
  void ResumeRead();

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
  // Over TLS, tells the server first (close_notify).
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
  void Handshake();
  void Established();
  bool Open() const { return fd_ >= 0 && !connecting_ && !handshaking_; }
  void ReadAvailable();
  void ReadPlain();
  void ReadTls();
  // One send: the bytes taken, 0 when the socket takes none for now (the
  // wait is noted), -1 when the connection was lost.
  long SendPlain();
  long SendTls();
  void Decode(std::string_view bytes);
  void Lose();
  void Close();
  void UpdateWatch();

  Worker& worker_;
  std::unique_ptr<Codec> codec_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connecting_ = false;
  bool handshaking_ = false;
  // What the handshake, or TLS under a read or a send, waits for: OpenSSL may
  // have to send while reading and to receive while sending.
  bool handshakeWantsWrite_ = false;
  bool readWantsWrite_ = false;
  bool sendWantsRead_ = false;
  bool wantWrite_ = false;
  std::uint32_t watched_ = 0;
  bool settled_ = false;
  std::string in_;
  std::string out_;
  std::size_t outSent_ = 0;
};
