/*
 * Serves two plain HTTP pages from a listener of its own. The constructor fills site_ with the
 * pages, whose bodies come from the two callbacks, and has the transport of every accepted
 * descriptor answer from site_. Open then sets addresses and port before it activates the
 * listener.
 */
#include "ops/MetricsListener.h"

#include "io/TcpTransport.h"
#include "ops/MetricsText.h"
#include "web/WebSocketTransport.h"

TMetricsListener::TMetricsListener(EventLoop& loop, std::function<std::string()> metrics,
                                   std::function<std::string()> notReady)
    : sockets_(std::make_unique<TServerSocket>(loop)) {
  site_.socketPath.clear();  // no WebSocket here
  site_.resources.push_back({.path = "/metrics",
                             .contentType = TMetricsText::kContentType,
                             .make = [metrics = std::move(metrics)] { return TWebContent{200, metrics()}; }});
  site_.resources.push_back({.path = "/healthz",
                             .contentType = "text/plain; charset=utf-8",
                             .make = [notReady = std::move(notReady)] {
                               const std::string why = notReady();
                               // An empty reason means ready; a reason such as "draining" gives
                               // 503 with that text as the body.
                               return why.empty() ? TWebContent{200, "ok\n"} : TWebContent{503, why + "\n"};
                             }});
  sockets_->SetMaxClients(kMaxScrapers);
  // A request is answered in its handshake and never becomes a connection,
  // so the size of a message does not matter here.
  sockets_->SetTransportFactory([this](int fd) {
    // The factory reaches site_ through this. site_ is declared before sockets_, so it is
    // destroyed after the listener that uses it.
    return std::make_unique<TWebSocketTransport>(std::make_unique<TTcpTransport>(fd), site_, 0);
  });
}

TMetricsListener::~TMetricsListener() = default;

void TMetricsListener::Open(int port, const std::vector<std::string>& bindAddresses) {
  sockets_->SetBindAddresses(bindAddresses.empty() ? std::vector<std::string>{"127.0.0.1"} : bindAddresses);
  sockets_->SetPort(port);
  sockets_->SetActive(true);
}
