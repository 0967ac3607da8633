/*
 * Builds a ShellOptions from the command line and an optional config file, and supports rereading
 * it while the server runs. Both sources go through one table, kSettings, whose entries know how
 * to parse, show and, where a restart is needed, preserve a setting. ParseSettings collects the
 * command line, applies the file, applies the options over it, then checks the settings that
 * depend on each other and loads the accounts. Parsers throw BadValue, which the caller turns into
 * a UsageError naming the option or a ConfigError naming the line. The TLS context is loaded in a
 * separate step.
 */
#include "ops/ShellOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/RegularFile.h"
#include "io/ListenSocket.h"
#include "relay/StreamFramer.h"
#include "text/SettingLines.h"
#include "tls/TlsContext.h"

namespace {

// Why a value was refused, without saying where it came from: the caller
// adds the option or the file and line.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Succeeds only if the whole text is a number within the range. "12x" fails because parsing stops
// before the x, and empty text, a leading blank or a plus sign fail as well. A number out of range
// may already have been stored in value, so callers use value only after true.
template <typename Number>
bool ReadNumber(std::string_view text, Number low, Number high, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// A number from low to high; the refusal names the range.
template <typename Number>
Number ParseNumber(std::string_view text, Number low, Number high) {
  // The range is part of the message: "1000001" for a setting of 0 to 1000000 gives "invalid
  // value: 1000001 (0 to 1000000)".
  Number value{};
  if (ReadNumber(text, low, high, value)) return value;
  std::string why = "invalid value: ";
  why.append(text).append(" (").append(std::to_string(low)).append(" to ").append(std::to_string(high)).append(")");
  throw BadValue(why);
}

// Port 0 is accepted, since it asks the system for a free port.
int ParsePort(std::string_view text) {
  int port = 0;
  if (!ReadNumber(text, 0, 65535, port)) throw BadValue("invalid port: " + std::string(text));
  return port;
}

// The words are matched exactly, in lower case: "True" is refused.
bool ParseSwitch(std::string_view text) {
  if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
  if (text == "false" || text == "no" || text == "off" || text == "0") return false;
  throw BadValue("invalid value: " + std::string(text) + " (true or false)");
}

// 1 TiB, the upper bound for settings given in bytes.
constexpr std::size_t kMostBytes = std::size_t{1} << 40;
// A packet, with a read's worth (64 KiB) that may come past the cap before
// it is checked, fits the framer's offsets; 1 MiB is kept for the read.
constexpr std::size_t kMostPacketBytes = TStreamFramer::kMostBytes + 1 - (std::size_t{1} << 20);
// One day, 86400000 ms, which fits well within 32 bits.
constexpr std::uint32_t kMostMs = 24u * 3600 * 1000;

// Starts at 1, so a byte limit read this way cannot be 0. Settings where 0 has a meaning use
// SetCount with a low end of 0 instead.
std::size_t Bytes(std::string_view text) { return ParseNumber<std::size_t>(text, 1, kMostBytes); }
std::uint32_t Milliseconds(std::string_view text) { return ParseNumber<std::uint32_t>(text, 1, kMostMs); }

// One setting, by its name on the command line (after "--") and in the
// config file. A switch takes no value on the command line and true or
// false in the file.
struct Setting {
  // Must be unique in the table, as FindSetting returns the first match.
  std::string_view name;
  bool isSwitch;
  // Parses the value and stores it in options, or throws BadValue. A list setting appends, the
  // others overwrite. These are plain function pointers, so the lambdas in the table cannot
  // capture anything.
  void (*apply)(ShellOptions& options, std::string_view value);
  // The value as a config file would give it; empty when unset.
  std::string (*show)(const ShellOptions& options);
  // For a setting that only a restart changes: copies its value, so that a
  // reload keeps the one in force.
  void (*keep)(ShellOptions& to, const ShellOptions& from) = nullptr;
};

std::string Number(std::size_t value) { return std::to_string(value); }

// The limits' settings, by the field of TServerLimits each sets.
template <std::size_t TServerLimits::*Field, std::size_t Low, std::size_t High>
void SetCount(ShellOptions& o, std::string_view v) {
  // The range comes from the template arguments, so each table entry states its own: max-clients,
  // for example, takes 0 to 16777216.
  o.limits.*Field = ParseNumber<std::size_t>(v, Low, High);
}
template <std::size_t TServerLimits::*Field>
void SetBytes(ShellOptions& o, std::string_view v) {
  o.limits.*Field = Bytes(v);
}
template <std::uint32_t TServerLimits::*Field>
void SetMilliseconds(ShellOptions& o, std::string_view v) {
  o.limits.*Field = Milliseconds(v);
}
// The field is an auto parameter so that one template serves both the std::size_t and the
// std::uint32_t limits.
template <auto Field>
std::string ShowLimit(const ShellOptions& o) {
  return Number(o.limits.*Field);
}
std::string Joined(const std::vector<std::string>& values) {
  std::string joined;
  for (const std::string& value : values) joined += (joined.empty() ? "" : " ") + value;
  return joined;
}

template <std::optional<int> ShellOptions::*Field>
void SetPort(ShellOptions& o, std::string_view v) {
  o.*Field = ParsePort(v);
}
template <std::optional<int> ShellOptions::*Field>
std::string ShowPort(const ShellOptions& o) {
  // Tells an unset port from port 0: the first gives an empty string, the second "0".
  return o.*Field ? std::to_string(*(o.*Field)) : std::string();
}
template <std::optional<std::string> ShellOptions::*Field>
void SetFile(ShellOptions& o, std::string_view v) {
  // Refused here, so a file setting that is present holds a name, and the later checks need only
  // ask whether it is set.
  if (v.empty()) throw BadValue("a file name cannot be empty");
  o.*Field = std::string(v);
}
template <std::optional<std::string> ShellOptions::*Field>
std::string ShowFile(const ShellOptions& o) {
  return (o.*Field).value_or("");
}
// For a setting that only a restart changes.
template <auto Field>
void KeepAsWas(ShellOptions& to, const ShellOptions& from) {
  // Copies the field whole, including the state of being unset: a port newly added to the config
  // file is removed again from the fresh options.
  to.*Field = from.*Field;
}

// Names that go into Redis keys and log lines: letters, digits, . _ -.
std::string SafeName(std::string_view v, const char* what) {
  // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  const bool safe = !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (!safe) throw BadValue(std::string(what) + " takes 1 to 64 letters, digits, '.', '_' or '-'");
  return std::string(v);
}

// The one list of settings, shared by the command line, the config file, the reload and the
// listing of values. An entry with a keep function holds its value until a restart; one without it
// takes the new value at a reload. To add a setting, add an entry here and its lines in UsageText,
// which is written by hand.
constexpr Setting kSettings[] = {
    {"headless", true, [](ShellOptions& o, std::string_view v) { o.headless = ParseSwitch(v); },
     [](const ShellOptions& o) { return std::string(o.headless ? "true" : "false"); },
     KeepAsWas<&ShellOptions::headless>},
    {"bind", false,
     [](ShellOptions& o, std::string_view v) {
       // Each use adds one address. The check comes before the append, so a refused value leaves
       // the list unchanged.
       if (!TListenSocket::IsAddress(std::string(v))) throw BadValue("not an IPv4 or IPv6 address: " + std::string(v));
       o.bindAddresses.emplace_back(v);
     },
     [](const ShellOptions& o) { return Joined(o.bindAddresses); }, KeepAsWas<&ShellOptions::bindAddresses>},
    {"port", false, SetPort<&ShellOptions::port>, ShowPort<&ShellOptions::port>, KeepAsWas<&ShellOptions::port>},
    {"web-port", false, SetPort<&ShellOptions::webPort>, ShowPort<&ShellOptions::webPort>,
     KeepAsWas<&ShellOptions::webPort>},
    {"metrics-port", false, SetPort<&ShellOptions::metricsPort>, ShowPort<&ShellOptions::metricsPort>,
     KeepAsWas<&ShellOptions::metricsPort>},
    {"tls-port", false, SetPort<&ShellOptions::tlsPort>, ShowPort<&ShellOptions::tlsPort>,
     KeepAsWas<&ShellOptions::tlsPort>},
    {"web-tls-port", false, SetPort<&ShellOptions::webTlsPort>, ShowPort<&ShellOptions::webTlsPort>,
     KeepAsWas<&ShellOptions::webTlsPort>},
    {"tls-cert", false, SetFile<&ShellOptions::tlsCertFile>, ShowFile<&ShellOptions::tlsCertFile>},
    {"tls-key", false, SetFile<&ShellOptions::tlsKeyFile>, ShowFile<&ShellOptions::tlsKeyFile>},
    {"web-origin", false,
     [](ShellOptions& o, std::string_view v) {
       // Only emptiness is checked here; the origin is stored as written. Each use adds one more.
       if (v.empty()) throw BadValue("an origin cannot be empty");
       o.webOrigins.emplace_back(v);
     },
     [](const ShellOptions& o) { return Joined(o.webOrigins); }},
    {"log-level", false,
     [](ShellOptions& o, std::string_view v) {
       Log::Level level;
       // level starts without a value and is read only after ParseLevel has returned true.
       if (!Log::ParseLevel(v, level)) throw BadValue("invalid level: " + std::string(v) + " (error, warn, info or debug)");
       o.logLevel = level;
     },
     [](const ShellOptions& o) { return o.logLevel ? std::string(Log::LevelName(*o.logLevel)) : std::string(); }},
    {"accounts", false,
     [](ShellOptions& o, std::string_view v) {
       if (v.empty()) throw BadValue("an accounts file cannot be empty");
       o.accountsFile = std::string(v);
     },
     [](const ShellOptions& o) { return o.accountsFile.value_or(""); }},
    {"weak-hashes", false,
     [](ShellOptions& o, std::string_view v) {
       // Just these two words are taken; the switch words such as "true" are refused here.
       if (v == "warn")
         o.weakHashes = TWeakHashes::kWarn;
       else if (v == "refuse")
         o.weakHashes = TWeakHashes::kRefuse;
       else
         throw BadValue("expected warn or refuse: " + std::string(v));
     },
     [](const ShellOptions& o) { return std::string(o.weakHashes == TWeakHashes::kWarn ? "warn" : "refuse"); }},
    {"login-failures-per-minute", false,
     [](ShellOptions& o, std::string_view v) { o.loginFailuresPerMinute = ParseNumber<unsigned>(v, 0, 1000000); },
     [](const ShellOptions& o) { return Number(o.loginFailuresPerMinute); }},
    {"max-clients", false, SetCount<&TServerLimits::maxClients, 0, (1u << 24)>, ShowLimit<&TServerLimits::maxClients>},
    {"max-clients-per-address", false, SetCount<&TServerLimits::maxClientsPerAddress, 0, (1u << 24)>,
     ShowLimit<&TServerLimits::maxClientsPerAddress>},
    {"tls-handshakes-per-second", false, SetCount<&TServerLimits::tlsHandshakesPerSecond, 0, (1u << 20)>,
     ShowLimit<&TServerLimits::tlsHandshakesPerSecond>},
    {"max-user-id-length", false, SetCount<&TServerLimits::maxUserIDLength, 1, (1u << 20)>,
     ShowLimit<&TServerLimits::maxUserIDLength>},
    {"max-packet-bytes", false, SetCount<&TServerLimits::maxRecvBuffer, 1, kMostPacketBytes>,
     ShowLimit<&TServerLimits::maxRecvBuffer>},
    {"max-queue-bytes", false, SetBytes<&TServerLimits::maxSendBuffer>, ShowLimit<&TServerLimits::maxSendBuffer>},
    {"max-unsent-bytes", false, SetBytes<&TServerLimits::maxUnsentOutput>, ShowLimit<&TServerLimits::maxUnsentOutput>},
    {"queue-soft-limit-bytes", false, SetBytes<&TServerLimits::queueSoftLimit>,
     ShowLimit<&TServerLimits::queueSoftLimit>},
    {"attentive-ms", false, SetMilliseconds<&TServerLimits::attentiveMs>, ShowLimit<&TServerLimits::attentiveMs>},
    {"sender-bytes-per-second", false, SetCount<&TServerLimits::senderBytesPerSecond, 0, kMostBytes>,
     ShowLimit<&TServerLimits::senderBytesPerSecond>},
    {"sender-burst-bytes", false, SetBytes<&TServerLimits::senderBurstBytes>,
     ShowLimit<&TServerLimits::senderBurstBytes>},
    {"packet-cost-bytes", false, SetCount<&TServerLimits::packetCost, 0, (1u << 20)>,
     ShowLimit<&TServerLimits::packetCost>},
    {"max-throttled-ms", false, SetMilliseconds<&TServerLimits::maxThrottledMs>,
     ShowLimit<&TServerLimits::maxThrottledMs>},
    {"cluster", false,
     [](ShellOptions& o, std::string_view v) {
       try {
         // A user's password may come from the password file instead.
         o.cluster = TRedisUrl::Parse(v, true);
       } catch (const ERedisUrlError& error) {
         // Turned into BadValue because that is the only type ApplyConfig and ParseSettings catch.
         // As an ERedisUrlError it would pass them by and reach the user without the option or the
         // line it came from.
         throw BadValue(error.what());
       }
     },
     [](const ShellOptions& o) { return o.cluster ? o.cluster->Redacted() : std::string(); },
     KeepAsWas<&ShellOptions::cluster>},
    {"cluster-password-file", false, SetFile<&ShellOptions::clusterPasswordFile>,
     ShowFile<&ShellOptions::clusterPasswordFile>, KeepAsWas<&ShellOptions::clusterPasswordFile>},
    {"cluster-ca", false, SetFile<&ShellOptions::clusterCaFile>, ShowFile<&ShellOptions::clusterCaFile>,
     KeepAsWas<&ShellOptions::clusterCaFile>},
    {"cluster-name", false, [](ShellOptions& o, std::string_view v) { o.clusterName = SafeName(v, "a cluster name"); },
     [](const ShellOptions& o) { return o.clusterName; }, KeepAsWas<&ShellOptions::clusterName>},
    {"node-name", false, [](ShellOptions& o, std::string_view v) { o.nodeName = SafeName(v, "a node name"); },
     [](const ShellOptions& o) { return o.nodeName.value_or(""); }, KeepAsWas<&ShellOptions::nodeName>},
    {"cluster-ttl-ms", false,
     [](ShellOptions& o, std::string_view v) { o.clusterTtlMs = ParseNumber<std::uint32_t>(v, 300, 600000); },
     [](const ShellOptions& o) { return Number(o.clusterTtlMs); }, KeepAsWas<&ShellOptions::clusterTtlMs>},
    {"cluster-keep-ms", false,
     [](ShellOptions& o, std::string_view v) { o.clusterKeepMs = ParseNumber<std::uint32_t>(v, 1000, 86400000); },
     [](const ShellOptions& o) { return Number(o.clusterKeepMs); }, KeepAsWas<&ShellOptions::clusterKeepMs>},
};

// Returns a pointer into the static table, good for the life of the program, or null for an
// unknown name. "config", "help" and "version" are not in the table: ParseSettings handles them
// itself, and a config file cannot use them as keys.
const Setting* FindSetting(std::string_view name) {
  for (const Setting& setting : kSettings)
    if (setting.name == name) return &setting;
  return nullptr;
}

// Every key with a comment above it takes a few KiB: a file past this is
// no config file, and reading it would hold the loop at a reload.
constexpr std::size_t kMostConfigBytes = 1024 * 1024;

// The reader hands over the text in pieces and returns the reason for a failure, empty on success.
// Pieces gathered before a failure are dropped with the exception.
std::string ReadFile(const std::string& path) {
  std::string text;
  const std::string why =
      ReadRegularFile(path, kMostConfigBytes, [&text](std::string_view piece) { text.append(piece); });
  if (!why.empty()) throw ConfigError(path + ": cannot read: " + why);
  return text;
}

// A variable set to an empty string counts as unset.
bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

// Applies the lines to options one by one and throws at the first bad one. The lines before it
// have taken effect by then, so after an exception the options must be thrown away. ParseSettings
// does so by working on a local object.
void ApplyConfig(ShellOptions& options, std::string_view text, const std::string& source) {
  ForEachSettingLine(text, source, [&options](std::string_view line, std::size_t, const std::string& where) {
    // Splits at the first equals sign, so a value may hold more of them: "accounts = a=b.txt"
    // gives the value "a=b.txt".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) throw ConfigError(where + "expected key = value");
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    const Setting* setting = FindSetting(key);
    if (!setting) throw ConfigError(where + "unknown key: " + std::string(key));
    try {
      // A key given twice overwrites its earlier value, while bind and web-origin collect one
      // value per line.
      setting->apply(options, TrimBlanks(line.substr(equals + 1)));
    } catch (const BadValue& error) {
      // The message joins place, key and reason, so a bad port reads as the place followed by
      // "port: invalid port: 70000".
      throw ConfigError(where + std::string(key) + ": " + error.what());
    }
  });
}

namespace {

// A TLS port needs both files, and either file the other.
void CheckTlsSettings(const ShellOptions& options) {
  // These two tests leave only two cases, both files or neither. That is why the return below
  // needs to look at the certificate alone before the ports are checked.
  if (options.tlsCertFile && !options.tlsKeyFile) throw UsageError("--tls-cert needs --tls-key");
  if (options.tlsKeyFile && !options.tlsCertFile) throw UsageError("--tls-key needs --tls-cert");
  if (options.tlsCertFile) return;
  if (options.tlsPort) throw UsageError("--tls-port needs --tls-cert and --tls-key");
  if (options.webTlsPort) throw UsageError("--web-tls-port needs --tls-cert and --tls-key");
}

// A password file holds the password alone; a line end after it is not
// part of it.
constexpr std::size_t kMostPasswordBytes = 4096;

// Checks the cluster settings against each other and, if a password file is named, reads it into
// the cluster URL's password. That is why it takes the options by non-const reference.
void CheckClusterSettings(ShellOptions& options) {
  if (!options.cluster) {
    // These two settings do nothing without a cluster, so giving them alone is refused instead of
    // being silently ignored.
    if (options.clusterPasswordFile || options.clusterCaFile)
      throw UsageError("--cluster-password-file and --cluster-ca need --cluster");
    return;
  }
  // With the defaults the bound is 3 * 3000 = 9000 ms against 60000 kept. The product stays within
  // 32 bits, as the longest TTL a setting takes is 600000.
  if (options.clusterKeepMs < 3 * options.clusterTtlMs)
    throw UsageError("--cluster-keep-ms must be at least three times --cluster-ttl-ms");
  if (options.clusterCaFile && !options.cluster->tls) throw UsageError("--cluster-ca needs a rediss:// URL");
  if (!options.clusterPasswordFile) {
    // The URL parser was told to let a user without a password through, so the case is settled
    // here, once it is known that no password file makes up for it. A URL with neither user nor
    // password passes.
    if (!options.cluster->user.empty() && options.cluster->password.empty())
      throw UsageError("--cluster: user '" + options.cluster->user +
                       "' has no password: give it in the URL or in --cluster-password-file");
    return;
  }
  // Two passwords would leave open which one counts, so neither is preferred.
  if (!options.cluster->password.empty())
    throw UsageError("--cluster-password-file and a password in the --cluster URL: give one");
  std::string password;
  const std::string why = ReadRegularFile(*options.clusterPasswordFile, kMostPasswordBytes,
                                          [&password](std::string_view piece) { password.append(piece); });
  if (!why.empty()) throw ConfigError(*options.clusterPasswordFile + ": cannot read: " + why);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  // Checked after the line ends are stripped, so a file of nothing but newlines is refused too.
  // Only line ends at the very end are removed: "secret\r\n" gives "secret", but blanks stay part
  // of the password.
  if (password.empty()) throw ConfigError(*options.clusterPasswordFile + ": no password in it");
  // From here on the password is in the same place whichever way it was given, and keeping the
  // cluster setting at a reload keeps it as well.
  options.cluster->password = std::move(password);
}

// Everything but the TLS certificate, which is loaded on its own.
ShellOptions ParseSettings(int argc, const char* const* argv) {
  // Everything is built in this local object, so an exception at any step leaves the caller's
  // options as they were.
  ShellOptions options;
  // Kept with the program name in front, as RereadShellOptions later passes them through this
  // function again.
  options.arguments.assign(argv, argv + argc);
  // The command line is read whole first, so that the file it names is
  // applied before the options, which override it.
  std::vector<std::pair<const Setting*, std::string_view>> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Reading goes on after --help and --version, so a wrong option elsewhere on the line still
      // throws.
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (!arg.starts_with("--")) throw UsageError("unknown option: " + std::string(arg));
    // "--name value" and "--name=value" alike.
    const std::size_t equals = arg.find('=');
    // The count leaves out the two dashes: in "--port=80" the equals sign is at 6, and the 4
    // characters from position 2 give "port".
    const std::string_view name = arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    // Optional, to tell "--name=" with an empty value from "--name" with none. Only the second
    // goes on to take the next argument.
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = arg.substr(equals + 1);
    if (name == "config") {
      // Takes the next argument whatever it looks like, and moves i past it. If --config is given
      // more than once, the last file is the one read.
      if (!value && i + 1 < argc) value = argv[++i];
      if (!value) throw UsageError("--config needs a file");
      options.configFile = std::string(*value);
      continue;
    }
    const Setting* setting = FindSetting(name);
    if (!setting) throw UsageError("unknown option: " + std::string(arg));
    if (setting->isSwitch) {
      // So "--headless=true" is refused; in the config file a switch does take a value.
      if (value) throw UsageError("--" + std::string(name) + " takes no value");
      // Sent through the same parser as a value from the file.
      value = "true";
    } else if (!value) {
      if (i + 1 >= argc) throw UsageError("--" + std::string(name) + " needs a value");
      // The next argument is the value even if it starts with dashes; the increment keeps the loop
      // from reading it again as an option.
      value = argv[++i];
    }
    // The value is a view into argv, or of the literal "true". The strings behind argv must
    // therefore stay alive until the second loop has applied them.
    given.emplace_back(setting, *value);
  }
  if (options.configFile) ApplyConfig(options, ReadFile(*options.configFile), *options.configFile);
  // These note whether a list has been cleared yet. The first --bind drops the file's addresses
  // and later ones append: a file with C and a command line with A and B end in A, B. Without any
  // --bind the file's list stays.
  bool originsGiven = false;
  bool bindsGiven = false;
  for (const auto& [setting, value] : given) {
    // Lists on the command line replace the file's.
    if (setting->name == "web-origin" && !std::exchange(originsGiven, true)) options.webOrigins.clear();
    if (setting->name == "bind" && !std::exchange(bindsGiven, true)) options.bindAddresses.clear();
    try {
      setting->apply(options, value);
    } catch (const BadValue& error) {
      // A bad value from the command line is a UsageError, one from the file a ConfigError, so the
      // caller can tell the two apart.
      throw UsageError("--" + std::string(setting->name) + ": " + error.what());
    }
  }
  // Checked only after both sources are merged, since a pair may be split between them: the
  // certificate named in the file and the key on the command line, for example.
  CheckTlsSettings(options);
  CheckClusterSettings(options);
  // Loaded last because weakHashes may be set by either source, before or after the accounts file
  // is named.
  if (options.accountsFile)
    options.accounts = std::make_shared<const TAccounts>(TAccounts::Load(*options.accountsFile, options.weakHashes));
  return options;
}

}  // namespace

ShellOptions ParseShellOptions(int argc, const char* const* argv) {
  // Reads the settings first, then loads the certificate they name. A TLS failure is rethrown as a
  // ConfigError, so callers at the start need not handle ETlsError.
  ShellOptions options = ParseSettings(argc, argv);
  try {
    // The ports are optionals, so this asks whether one is set, and port 0 counts. The files are
    // loaded even without a TLS port as long as both are named, so a certificate that cannot be
    // loaded stops the start in that case too.
    options.tls = LoadTlsContext(options, options.tlsPort || options.webTlsPort);
  } catch (const ETlsError& error) {
    throw ConfigError(error.what());
  }
  return options;
}

// Parses the original arguments again, which reads the config, password and accounts files afresh.
// It does not load the certificate: the caller does that with LoadTlsContext. Settings that need a
// restart come back with their new values until KeepRestartSettings puts the old ones back.
ShellOptions RereadShellOptions(const ShellOptions& options) {
  std::vector<const char*> argv;
  // The pointers refer to strings owned by options, which outlives the call. No null ends the
  // array, as ParseSettings goes by the count.
  for (const std::string& argument : options.arguments) argv.push_back(argument.c_str());
  return ParseSettings(static_cast<int>(argv.size()), argv.data());
}

// Returns null when the files are not both named and no TLS port needs them; if needed is true,
// that case throws ETlsError. Otherwise it builds a new context from the two files and leaves the
// current one alone, so a failed load does not disturb what is in use.
std::shared_ptr<const TTlsContext> LoadTlsContext(const ShellOptions& options, bool needed,
                                                  const TTlsContext* replaced) {
  if (!options.tlsCertFile || !options.tlsKeyFile) {
    if (needed) throw ETlsError("a TLS port needs tls-cert and tls-key");
    return nullptr;
  }
  return std::make_shared<const TTlsContext>(*options.tlsCertFile, *options.tlsKeyFile, replaced);
}

// Answers from the table: true for "port", which has a keep function, false for "log-level", which
// has none, and false for an unknown name.
bool NeedsRestart(std::string_view name) {
  const Setting* setting = FindSetting(name);
  return setting && setting->keep;
}

// Meant for options fresh from RereadShellOptions, before they replace the current ones. If the
// file now names another port, the fresh options get the current port back, while a changed log
// level stays changed.
void KeepRestartSettings(ShellOptions& fresh, const ShellOptions& current) {
  for (const Setting& setting : kSettings)
    if (setting.keep) setting.keep(fresh, current);
}

// Gives every setting in table order, with an empty string for one that is unset. The cluster URL
// passes through Redacted, so the value listed is not the raw URL. The names are views into the
// static table and stay valid.
std::vector<std::pair<std::string_view, std::string>> SettingValues(const ShellOptions& options) {
  std::vector<std::pair<std::string_view, std::string>> values;
  for (const Setting& setting : kSettings) values.emplace_back(setting.name, setting.show(options));
  return values;
}

// The window flag changes only the description; the options listed are the same. The defaults in
// brackets are plain text and do not follow the code, so a changed default must be changed here
// too.
std::string UsageText(const std::string& program, bool window) {
  const std::string about =
      window ? "Chat relay server. Listens on TCP port 2001 and shows its window when a display\n"
               "is available.\n"
             : "Chat relay server. Listens on TCP port 2001; built without a window, it always\n"
               "runs headless.\n";
  return "Usage: " + program +
         " [--headless] [--port N] [--web-port N [--web-origin URL]...] [--metrics-port N]\n"
         "       [--tls-cert FILE --tls-key FILE [--tls-port N] [--web-tls-port N]]\n"
         "       [--bind ADDR]... [--config FILE] [--log-level L] [LIMITS]\n"
         "       " +
         program + " --add-account FILE USERID | --remove-account FILE USERID\n" +
         about +
         "  --headless        run without a window even when a display is available\n"
         "  --port N          listen on port N instead of 2001 (0 picks a free port)\n"
         "  --bind ADDR       listen on this IPv4 or IPv6 address (:: for both) only;\n"
         "                    repeatable; every IPv4 address without it\n"
         "  --web-port N      serve the chat page and WebSocket clients on port N\n"
         "  --web-origin URL  let pages of this origin (scheme://host[:port]) open a\n"
         "                    WebSocket too, besides the server's own; repeatable\n"
         "  --tls-port N      speak the chat protocol over TLS on port N too\n"
         "  --web-tls-port N  serve the chat page over HTTPS and WebSocket clients over\n"
         "                    TLS on port N too\n"
         "  --tls-cert FILE   the TLS certificate, with its chain (PEM); read again on\n"
         "                    SIGHUP\n"
         "  --tls-key FILE    the certificate's private key (PEM); read again on SIGHUP\n"
         "  --metrics-port N  serve /metrics (Prometheus) and /healthz on port N, on\n"
         "                    127.0.0.1 unless --bind is given\n"
         "  --accounts FILE   accept only logins that name an account of FILE\n"
         "                    (UserID:HASH lines) with its password\n"
         "  --weak-hashes W   warn: verify hashes below OWASP's minimum cost at their\n"
         "                    own, with a warning; refuse: such a hash stops the file\n"
         "                    [warn]\n"

         "  --config FILE     read settings from FILE: `key = value` lines, # comments,\n"
         "                    the keys named as these options; options override it\n"
         "  --log-level L     error, warn, info or debug (info headless, warn windowed)\n"
         "  --help            show this text\n"
         "  --version         show the version\n"
         "LIMITS (bytes or milliseconds; the defaults in brackets):\n"
         "  --max-clients N              at N connections a newcomer takes the place of the\n"
         "                               oldest that never logged in, or is closed; 0: no limit [0]\n"
         "  --max-clients-per-address N  connections from one address (an IPv6 /64) past N are\n"
         "                               closed at once; 0: a quarter of --max-clients [0]\n"
         "  --tls-handshakes-per-second N  TLS handshakes one address may start a second (twice\n"
         "                               that at once); 0: no limit [20]\n"
         "  --max-user-id-length N       longest user ID a login may carry [256]\n"
         "  --max-packet-bytes N         longest packet or WebSocket message [1048576]\n"
         "  --max-queue-bytes N          a client's queue before it is closed [4194304]\n"
         "  --max-unsent-bytes N         unsent output before it is closed [4194304]\n"
         "  --queue-soft-limit-bytes N   a recipient's queue that holds senders back [2097152]\n"
         "  --attentive-ms N             how long after a poll that holds [2000]\n"
         "  --sender-bytes-per-second N  each sender's allowance, 0 for none [4194304]\n"
         "  --sender-burst-bytes N       what a sender may send at once [1048576]\n"
         "  --packet-cost-bytes N        what each packet costs beyond its size [64]\n"
         "  --max-throttled-ms N         throttled this long without a break: closed [30000]\n"
         "  --login-failures-per-minute N  failed or pending logins of one user ID from one\n"
         "                               address (4 N of all users) before the next are refused\n"
         "                               unchecked; past N for a user ID, only addresses without\n"
         "                               failures are checked, one a second; 0: no limit [5]\n"
         "CLUSTER (several nodes serving one chat through one Redis; restart to change):\n"
         "  --cluster URL                 redis://[user[:password]@]host[:port][/db], or\n"
         "                                rediss:// for TLS; without it the node is alone\n"
         "  --cluster-password-file FILE  the Redis password, in place of the URL's\n"
         "  --cluster-ca FILE             verify a rediss:// server against FILE's CAs\n"
         "                                [the system's]\n"
         "  --cluster-name NAME           the chat's name in Redis [chat]\n"
         "  --node-name NAME              this node's name in logs and metrics [host:port]\n"
         "  --cluster-ttl-ms N            a node silent this long is gone [3000]\n"
         "  --cluster-keep-ms N           how long the stream keeps its entries [60000]\n"
         "ACCOUNTS (FILE: UserID:HASH lines, Argon2id hashes; replaced whole, or not at all):\n"
         "  --add-account FILE USERID     add USERID or give it a new password, asked twice on\n"
         "                                the terminal, or one line of standard input\n"
         "  --remove-account FILE USERID  remove USERID\n";
}

std::string VersionText(const std::string& program) {
  // Cuts the directory off the program's path: "/usr/bin/relay" is shown as "relay", and a name
  // without a slash is used whole. RELAY_VERSION must be a string literal, as it is joined to its
  // neighbours at compile time.
  const std::size_t slash = program.rfind('/');
  return (slash == std::string::npos ? program : program.substr(slash + 1)) + " " RELAY_VERSION "\n";
}

// True only if both X11 and Wayland lack a display; one variable with a value is enough for false.
bool NoDisplay() { return Unset("DISPLAY") && Unset("WAYLAND_DISPLAY"); }
