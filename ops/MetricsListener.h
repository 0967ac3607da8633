#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/ServerSocket.h"
#include "loop/EventLoop.h"
#include "web/WebSite.h"

// The metrics port: GET /metrics in the Prometheus text format and GET
// /healthz, one request a connection. It has sockets of its own on the
// server's loop, so that a scraper is no chat client: it counts against no
// chat limit, and a chat flood cannot keep it out.
class TMetricsListener {
 public:
  // metrics makes the text of /metrics; notReady says why /healthz answers
  // 503, or nothing when it answers 200.
  TMetricsListener(EventLoop& loop, std::function<std::string()> metrics, std::function<std::string()> notReady);
  ~TMetricsListener();
  TMetricsListener(const TMetricsListener&) = delete;
  TMetricsListener& operator=(const TMetricsListener&) = delete;

  // Listens on port, on the addresses given, or on 127.0.0.1 alone when
  // none is: metrics are for the host unless the operator says otherwise.
  // ESocketError when it cannot.
  void Open(int port, const std::vector<std::string>& bindAddresses);
  int BoundPort() const { return sockets_->BoundPort(); }

  // Scrapes at once, beyond which a connection is closed as it comes.
  static constexpr std::size_t kMaxScrapers = 16;

 private:
  TWebSite site_;
  std::unique_ptr<TServerSocket> sockets_;
};
