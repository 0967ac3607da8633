#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/Accounts.h"
#include "base/Log.h"
#include "base/StartupError.h"
#include "redis/RedisUrl.h"
#include "relay/ServerLimits.h"

class TTlsContext;

// What the command line, and the config file it names, ask of the shell.
// Every long option but --help, --version and --config is also a key of the
// file (`key = value`); an option on the command line overrides the file.
struct ShellOptions {
  bool headless = false;
  bool help = false;
  bool version = false;
  // Replaces the design's port when given.
  std::optional<int> port;
  // Opens the web listener (the page and WebSocket) on this port.
  std::optional<int> webPort;
  // Serves the metrics and the health check on this port.
  std::optional<int> metricsPort;
  // The chat protocol over TLS, and the web listener over TLS, on these
  // ports, with this certificate (chain) and key.
  std::optional<int> tlsPort;
  std::optional<int> webTlsPort;
  std::optional<std::string> tlsCertFile;
  std::optional<std::string> tlsKeyFile;
  // Loaded from the two files when they are given.
  std::shared_ptr<const TTlsContext> tls;
  // Local addresses every listener listens on; none is every IPv4 address.
  std::vector<std::string> bindAddresses;
  // Origins besides the web listener's own whose pages may open a WebSocket.
  std::vector<std::string> webOrigins;
  // The caps and the pacing of senders.
  TServerLimits limits;
  // Unset: info headless, warn with the window.
  std::optional<Log::Level> logLevel;
  std::optional<std::string> configFile;
  // Logins are checked against this file's accounts, read as the options
  // are; without it every login is accepted.
  std::optional<std::string> accountsFile;
  std::shared_ptr<const TAccounts> accounts;
  // Hashes below OWASP's minimum cost: verified with a warning, or refused
  // as a bad line of the file.
  TWeakHashes weakHashes = TWeakHashes::kWarn;
  // Failed logins a minute from one address, or for one user ID, before
  // the next are refused unchecked; 0 for no limit.
  unsigned loginFailuresPerMinute = 5;
  // Serves one chat with the other nodes of a cluster that share this Redis
  // (redis:// or rediss://); without it the node is alone. The password
  // comes from the URL, or from the password file (read with the options,
  // so that it is in no command line).
  std::optional<TRedisUrl> cluster;
  std::optional<std::string> clusterPasswordFile;
  // Verifies a rediss:// server against this CA file; without it, the
  // system's trust store.
  std::optional<std::string> clusterCaFile;
  // The chat's name in Redis: several chats may share one Redis.
  std::string clusterName = "chat";
  // This node's name for people (logs, metrics); unset: host name and port.
  std::optional<std::string> nodeName;
  // A node silent for this long is declared gone by the others.
  std::uint32_t clusterTtlMs = 3000;
  // How long the stream keeps its entries: a node away for longer cannot
  // resume and joins again as a new one.
  std::uint32_t clusterKeepMs = 60000;
  // The command line, program first, to read it and the file again.
  std::vector<std::string> arguments;
};


// Throws UsageError for an unknown option, a missing value or a bad one,
// and ConfigError for a config file that cannot be read or has a bad line,
// or a TLS certificate or key that cannot serve.
ShellOptions ParseShellOptions(int argc, const char* const* argv);
// Reads the same command line, and the file it names, again (SIGHUP). The
// TLS certificate is not loaded: the caller decides what a bad one means.
ShellOptions RereadShellOptions(const ShellOptions& options);
// The certificate and key the settings name, or none; ETlsError when they
// cannot serve, or are needed (a TLS port is open) and not named.
// replaced: the context it takes the place of, on a reload.
std::shared_ptr<const TTlsContext> LoadTlsContext(const ShellOptions& options, bool needed,
                                                  const TTlsContext* replaced = nullptr);
// Whether a setting takes effect only when the server starts (a port).
bool NeedsRestart(std::string_view name);
// Gives fresh the values current has of the settings that need a restart.
void KeepRestartSettings(ShellOptions& fresh, const ShellOptions& current);
// Every setting's name and value as a config file would give it.
std::vector<std::pair<std::string_view, std::string>> SettingValues(const ShellOptions& options);
// Applies a config file's text over options; source names it in errors.
void ApplyConfig(ShellOptions& options, std::string_view text, const std::string& source);
// window: the program was built with its window.
std::string UsageText(const std::string& program, bool window);
std::string VersionText(const std::string& program);
// No display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is set.
bool NoDisplay();
