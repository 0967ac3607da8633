#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/EasyServerSocket.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopDriver.h"

// The packet server open on an ephemeral loopback port under a fake tick,
// with a log of the events it raises to the chat service. Failures that
// escape a handler are collected; a test that expects none checks Failures.
class ServerFixture : public testing::Test {
 protected:
  struct Event {
    std::string kind;  // "connected" or "disconnected"
    TCustomWinSocket* socket;
    TEasySocketInfo* info;
  };

  static constexpr std::uint32_t kStartTick = 1000000;

  ServerFixture() {
    server_.OnClientConnected = [this](TEasyServerSocket&, TCustomWinSocket& socket,
                                       TEasySocketInfo& info) {
      events_.push_back({"connected", &socket, &info});
    };
    server_.OnClientDisconnected = [this](TEasyServerSocket&, TCustomWinSocket& socket,
                                          TEasySocketInfo& info) {
      events_.push_back({"disconnected", &socket, &info});
    };
    loop_.SetFailureSink([this](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        failures_.push_back(e.what());
      }
    });
  }

  void SetUp() override {
    server_.SetPort(0);
    server_.Open();
  }

  // Connects a client and steps the loop until the server has accepted it.
  support::LoopbackClient Connect() {
    const int before = server_.ClientCount();
    support::LoopbackClient client(server_.BoundPort());
    EXPECT_TRUE(support::PumpUntil(loop_, [&] { return server_.ClientCount() == before + 1; }));
    return client;
  }

  TCustomWinSocket& Newest() const { return *server_.Clients(server_.ClientCount() - 1); }
  TEasySocketInfo& NewestInfo() const { return *TEasyServerSocket::InfoOf(Newest()); }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& event : events_) kinds.push_back(event.kind);
    return kinds;
  }
  int Count(const std::string& kind, const TCustomWinSocket* socket) const {
    int count = 0;
    for (const auto& event : events_) count += event.kind == kind && event.socket == socket;
    return count;
  }

  support::DescriptorLeakCheck leaks_;
  support::FakeTick tick_{kStartTick};
  EventLoop loop_;
  TEasyServerSocket server_{loop_};
  std::vector<Event> events_;
  std::vector<std::string> failures_;
};
