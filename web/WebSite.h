#pragma once

#include <string>
#include <string_view>
#include <vector>

// One file the web listener serves, compiled into the program.
struct TWebResource {
  std::string_view path;         // "/", "/chat.js"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view body;
  // A page: its answer carries the Content-Security-Policy.
  bool page = false;
};

// What the web listener serves: its files, the path that upgrades to
// WebSocket, and the origins, besides its own, whose pages may open one.
struct TWebSite {
  std::vector<TWebResource> resources;
  std::string socketPath = "/ws";
  // "scheme://host[:port]", as browsers send them in Origin.
  std::vector<std::string> allowedOrigins;
};
