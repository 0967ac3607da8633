#include "app/ShellOptions.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int ParsePort(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    throw UsageError("invalid port: " + std::string(text));
  return port;
}

bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

ShellOptions ParseShellOptions(int argc, const char* const* argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--port") {
      if (i + 1 >= argc) throw UsageError("--port needs a number");
      options.port = ParsePort(argv[++i]);
    } else if (arg.starts_with("--port=")) {
      options.port = ParsePort(arg.substr(7));
    } else {
      throw UsageError("unknown option: " + std::string(arg));
    }
  }
  return options;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [--headless] [--port N]\n"
         "Chat relay server. Listens on TCP port 2001 and shows its window when a display\n"
         "is available.\n"
         "  --headless  run without a window even when a display is available\n"
         "  --port N    listen on port N instead of 2001 (0 picks a free port)\n"
         "  --help      show this text\n";
}

bool NoDisplay() { return Unset("DISPLAY") && Unset("WAYLAND_DISPLAY"); }
