#pragma once

#include <string>
#include <string_view>

#include "web/HttpRequestHead.h"
#include "web/WebSite.h"

// What the web listener sends for one request head: a whole response, after
// which it closes, or the handshake that turns the connection into a
// WebSocket.
struct TWebAnswer {
  enum class TKind { Response, Upgrade };
  TKind kind = TKind::Response;
  int status = 0;
  // Status line, fields and the blank line.
  std::string head;
  // A resource or a fixed error text; empty for HEAD, whose head still
  // gives the Content-Length of the body left out.
  std::string body;
};

TWebAnswer AnswerRequest(const THttpRequestHead& request, const TWebSite& site);

// For a head that could not be parsed: 400, or 431 when it is over the size.
// received is what came of it: a request that begins with HEAD is answered
// with the head alone.
TWebAnswer AnswerError(int status, std::string_view received);

// base64(SHA-1(key + the WebSocket GUID)), the Sec-WebSocket-Accept value.
std::string WebSocketAccept(std::string_view key);
