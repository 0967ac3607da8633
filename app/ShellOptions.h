#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What the command line asks of the shell.
struct ShellOptions {
  bool headless = false;
  bool help = false;
  // Replaces the design's port when given.
  std::optional<int> port;
  // Opens the web listener (the page and WebSocket) on this port.
  std::optional<int> webPort;
  // Origins besides the web listener's own whose pages may open a WebSocket.
  std::vector<std::string> webOrigins;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing value, or a port
// outside 0..65535.
ShellOptions ParseShellOptions(int argc, const char* const* argv);
std::string UsageText(const std::string& program);
// No display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is set.
bool NoDisplay();
