#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Client.h"
#include "Gate.h"
#include "Histogram.h"
#include "Tally.h"

class Crew;
class ProcWatch;
class Report;

// A client that joins and listens, as in fanout and direct: it counts its
// login notices and the stamped messages that reach it, handing these to the
// senders' gates once per read. After each poll answer it polls again or, if
// the shape wants no poll for now, parks until a wake. Left as they are, it
// never polls: deliveries are pushed.
class Listener : public Client {
 protected:
  Listener(Worker& worker, std::unique_ptr<Codec> codec, Tally& tally, std::vector<Gate>& gates, std::string user,
           std::string channel);

  void OnEvent(const Event& event) override;
  void OnReadDone() override;
  void OnLost() override;

  // Whether a message from this sender is one this listener waits for.
  virtual bool Expects(int from) const = 0;
  virtual bool ShouldPoll() const { return false; }
  virtual void PollNow();
  // Nothing waits for a parked listener unless a shape says so.
  virtual void Park() {}

  std::uint64_t Received() const { return received_; }

 private:
  void Take(std::string_view message);

  Tally& tally_;
  std::vector<Gate>& gates_;
  const std::string user_;
  const std::string channel_;
  DeliveryBatch batch_;
  NoticeCount notices_;
  std::uint64_t received_ = 0;
};

// What the send phase of fanout or direct costs: the server's processor
// time, the clients' reads and the time taken, from construction to End.
class SendPhase {
 public:
  SendPhase(const ProcWatch& server, const Crew& crew);
  void End();
  // The figures from "deliveries" on, with the latency of the deliveries.
  void AddTo(Report& report, std::uint64_t delivered, const Histogram& latency) const;

 private:
  const ProcWatch& server_;
  const Crew& crew_;
  double cpu_;
  std::uint64_t reads_;
  std::int64_t start_;
  double seconds_ = 0;
};
