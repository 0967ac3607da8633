#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A body made anew for every request, with its status (200, or 503 for a
// service that is not up).
struct TWebContent {
  int status = 200;
  std::string body;
};

// One file the web listener serves, compiled into the program, or a body it
// makes when asked (metrics).
struct TWebResource {
  std::string_view path = {};         // "/", "/chat.js"
  std::string_view contentType = {};  // "text/html; charset=utf-8"
  std::string_view body = {};
  // A page: its answer carries the Content-Security-Policy.
  bool page = false;
  // When set, makes the answer's status and body in place of body.
  std::function<TWebContent()> make = nullptr;
};

// What a web listener serves: its files, the path that upgrades to
// WebSocket (none when empty), and the origins, besides its own, whose
// pages may open one.
struct TWebSite {
  std::vector<TWebResource> resources;
  std::string socketPath = "/ws";
  // What the listener is served over, "http" or "https". Its own origin is
  // this scheme with the request's Host: a page of the other scheme on the
  // same host and port is another site.
  std::string_view scheme = "http";
  // "scheme://host[:port]", as browsers send them in Origin.
  std::vector<std::string> allowedOrigins;
};
