/*
 * Turns the command line into ShellOptions, and tells whether the environment names a display. The
 * parser walks the arguments once, left to right; the first one that is unknown or malformed ends
 * it with a UsageError, so no partial result comes back. A help option is only recorded, and
 * parsing goes on past it.
 */
#include "app/ShellOptions.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int ParsePort(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing stops at the first non-digit, so "80x" leaves end short of the text; an empty text or
  // a number too big for int sets error, and 65536 fails the range test.
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    throw UsageError("invalid port: " + std::string(text));
  return port;
}

// A variable set to an empty string counts as unset.
bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

ShellOptions ParseShellOptions(int argc, const char* const* argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--name value" and "--name=value" alike.
    const auto valueOf = [&](std::string_view name, const char* what) -> std::optional<std::string_view> {
      if (arg == name) {
        if (i + 1 >= argc) throw UsageError(std::string(name) + " needs " + what);
        // The next argument is taken whatever it looks like, and i moves past it so that the loop
        // does not read it as an option.
        return std::string_view(argv[++i]);
      }
      // "--port=80" has '=' right after the name and gives "80"; "--portable" has 'a' there and
      // does not match.
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (const auto port = valueOf("--port", "a number")) {
      options.port = ParsePort(*port);
    } else if (const auto webPort = valueOf("--web-port", "a number")) {
      options.webPort = ParsePort(*webPort);
    } else if (const auto origin = valueOf("--web-origin", "a URL")) {
      options.webOrigins.emplace_back(*origin);
    } else {
      throw UsageError("unknown option: " + std::string(arg));
    }
  }
  return options;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [--headless] [--port N] [--web-port N [--web-origin URL]...]\n"
         "Chat relay server. Listens on TCP port 2001 and shows its window when a display\n"
         "is available.\n"
         "  --headless        run without a window even when a display is available\n"
         "  --port N          listen on port N instead of 2001 (0 picks a free port)\n"
         "  --web-port N      serve the chat page and WebSocket clients on port N\n"
         "  --web-origin URL  let pages of this origin (scheme://host[:port]) open a\n"
         "                    WebSocket too, besides the server's own; repeatable\n"
         "  --help            show this text\n";
}

bool NoDisplay() { return Unset("DISPLAY") && Unset("WAYLAND_DISPLAY"); }
