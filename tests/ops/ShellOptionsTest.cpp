#include "ops/ShellOptions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "relay/StreamFramer.h"
#include "tests/support/ToolHashes.h"
#include "tests/tls/TestCertificate.h"
#include "tls/TlsContext.h"

namespace {

struct OptionsCase {
  const char* name;
  std::vector<const char*> args;
  bool headless;
  bool help;
  std::optional<int> port;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

ShellOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "Server");
  return ParseShellOptions(static_cast<int>(args.size()), args.data());
}

class ShellOptionsParse : public testing::TestWithParam<OptionsCase> {};

TEST_P(ShellOptionsParse, ReadsTheCommandLine) {
  const ShellOptions options = Parse(GetParam().args);
  EXPECT_EQ(options.headless, GetParam().headless);
  EXPECT_EQ(options.help, GetParam().help);
  EXPECT_EQ(options.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOptionsParse,
    testing::Values(OptionsCase{"Nothing", {}, false, false, std::nullopt},
                    OptionsCase{"Headless", {"--headless"}, true, false, std::nullopt},
                    OptionsCase{"Help", {"--help"}, false, true, std::nullopt},
                    OptionsCase{"ShortHelp", {"-h"}, false, true, std::nullopt},
                    OptionsCase{"PortSeparate", {"--port", "2100"}, false, false, 2100},
                    OptionsCase{"PortJoined", {"--port=2100"}, false, false, 2100},
                    OptionsCase{"PortZero", {"--port", "0"}, false, false, 0},
                    OptionsCase{"HighestPort", {"--port", "65535"}, false, false, 65535},
                    OptionsCase{"LastPortWins", {"--port", "1", "--port=2"}, false, false, 2},
                    OptionsCase{"Everything", {"--port", "7", "--headless", "--help"}, true, true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::vector<const char*> args;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ShellOptionsError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ShellOptionsError, RaisesUsageError) {
  try {
    Parse(GetParam().args);
    ADD_FAILURE() << "no UsageError";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOptionsError,
    testing::Values(ErrorCase{"PortWithoutNumber", {"--port"}, "--port needs a value"},
                    ErrorCase{"PortNotANumber", {"--port", "abc"}, "--port: invalid port: abc"},
                    ErrorCase{"PortTrailingText", {"--port", "12x"}, "--port: invalid port: 12x"},
                    ErrorCase{"PortNegative", {"--port", "-1"}, "--port: invalid port: -1"},
                    ErrorCase{"PortTooHigh", {"--port", "65536"}, "--port: invalid port: 65536"},
                    ErrorCase{"PortEmpty", {"--port="}, "--port: invalid port: "},
                    ErrorCase{"PortWithPlus", {"--port", "+80"}, "--port: invalid port: +80"},
                    ErrorCase{"WebPortWithoutNumber", {"--web-port"}, "--web-port needs a value"},
                    ErrorCase{"WebPortTooHigh", {"--web-port=70000"}, "--web-port: invalid port: 70000"},
                    ErrorCase{"WebOriginWithoutValue", {"--web-origin"}, "--web-origin needs a value"},
                    ErrorCase{"PrefixOfAnOption", {"--portal=1"}, "unknown option: --portal=1"},
                    ErrorCase{"UnknownOption", {"--verbose"}, "unknown option: --verbose"},
                    ErrorCase{"SwitchWithValue", {"--headless=yes"}, "--headless takes no value"},
                    ErrorCase{"BindHostName", {"--bind", "localhost"},
                              "--bind: not an IPv4 or IPv6 address: localhost"},
                    ErrorCase{"ConfigWithoutFile", {"--config"}, "--config needs a file"},
                    ErrorCase{"ZeroCap", {"--max-queue-bytes", "0"},
                              "--max-queue-bytes: invalid value: 0 (1 to 1099511627776)"},
                    ErrorCase{"LimitNotANumber", {"--attentive-ms=soon"},
                              "--attentive-ms: invalid value: soon (1 to 86400000)"},
                    ErrorCase{"PositionalArgument", {"extra"}, "unknown option: extra"},
                    ErrorCase{"TlsPortWithoutCertificate", {"--tls-port", "2002"},
                              "--tls-port needs --tls-cert and --tls-key"},
                    ErrorCase{"WebTlsPortWithoutCertificate", {"--web-tls-port", "8443"},
                              "--web-tls-port needs --tls-cert and --tls-key"},
                    ErrorCase{"CertificateWithoutKey", {"--tls-cert", "cert.pem"}, "--tls-cert needs --tls-key"},
                    ErrorCase{"KeyWithoutCertificate", {"--tls-key", "key.pem"}, "--tls-key needs --tls-cert"},
                    ErrorCase{"WeakHashesNeitherWarnNorRefuse", {"--weak-hashes", "allow"},
                              "--weak-hashes: expected warn or refuse: allow"},
                    ErrorCase{"ClusterNotRedis", {"--cluster", "http://redis"},
                              "--cluster: redis URL: it starts with neither redis:// nor rediss://"},
                    ErrorCase{"ClusterWithoutHost", {"--cluster=redis://"}, "--cluster: redis URL: no host"},
                    ErrorCase{"ClusterNameWithBlank", {"--cluster-name", "my chat"},
                              "--cluster-name: a cluster name takes 1 to 64 letters, digits, '.', '_' or '-'"},
                    ErrorCase{"NodeNameWithColon", {"--node-name", "host:2001"},
                              "--node-name: a node name takes 1 to 64 letters, digits, '.', '_' or '-'"},
                    ErrorCase{"StreamKeptLessThanThreeTtls",
                              {"--cluster", "redis://h", "--cluster-ttl-ms", "2000", "--cluster-keep-ms", "5999"},
                              "--cluster-keep-ms must be at least three times --cluster-ttl-ms"},
                    ErrorCase{"PasswordTwice", {"--cluster", "redis://:pw@h", "--cluster-password-file", "pw.txt"},
                              "--cluster-password-file and a password in the --cluster URL: give one"},
                    ErrorCase{"CaWithoutTls", {"--cluster", "redis://h", "--cluster-ca", "ca.pem"},
                              "--cluster-ca needs a rediss:// URL"},
                    ErrorCase{"PasswordFileAlone", {"--cluster-password-file", "pw.txt"},
                              "--cluster-password-file and --cluster-ca need --cluster"},
                    ErrorCase{"UserWithoutPassword", {"--cluster", "redis://relay@h"},
                              "--cluster: user 'relay' has no password: give it in the URL or in "
                              "--cluster-password-file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellOptionsTest, WebListenerOptions) {
  const ShellOptions none = Parse({"--port", "2100"});
  EXPECT_EQ(none.webPort, std::nullopt);
  EXPECT_TRUE(none.webOrigins.empty());
  const ShellOptions web =
      Parse({"--web-port", "8080", "--web-origin", "https://chat.example", "--web-origin=http://localhost:3000"});
  EXPECT_EQ(web.webPort, 8080);
  EXPECT_EQ(web.webOrigins, (std::vector<std::string>{"https://chat.example", "http://localhost:3000"}));
  EXPECT_EQ(Parse({"--web-port=0"}).webPort, 0);
}

// Every setting, as an option and as a key of the config file, lands in
// the same place.
struct SettingCase {
  const char* key;
  const char* value;
  std::function<bool(const ShellOptions&)> holds;
};

const SettingCase kSettingCases[] = {
    {"headless", "true", [](const ShellOptions& o) { return o.headless; }},
    {"bind", "::1", [](const ShellOptions& o) { return o.bindAddresses == std::vector<std::string>{"::1"}; }},
    {"port", "2100", [](const ShellOptions& o) { return o.port == 2100; }},
    {"web-port", "8080", [](const ShellOptions& o) { return o.webPort == 8080; }},
    {"metrics-port", "9464", [](const ShellOptions& o) { return o.metricsPort == 9464; }},
    {"tls-port", "2002", [](const ShellOptions& o) { return o.tlsPort == 2002; }},
    {"web-tls-port", "8443", [](const ShellOptions& o) { return o.webTlsPort == 8443; }},
    {"tls-cert", "cert.pem", [](const ShellOptions& o) { return o.tlsCertFile == "cert.pem"; }},
    {"tls-key", "key.pem", [](const ShellOptions& o) { return o.tlsKeyFile == "key.pem"; }},
    {"web-origin", "https://chat.example",
     [](const ShellOptions& o) { return o.webOrigins == std::vector<std::string>{"https://chat.example"}; }},
    {"max-clients", "500", [](const ShellOptions& o) { return o.limits.maxClients == 500; }},
    {"max-user-id-length", "32", [](const ShellOptions& o) { return o.limits.maxUserIDLength == 32; }},
    {"max-packet-bytes", "4096", [](const ShellOptions& o) { return o.limits.maxRecvBuffer == 4096; }},
    {"max-queue-bytes", "8192", [](const ShellOptions& o) { return o.limits.maxSendBuffer == 8192; }},
    {"max-unsent-bytes", "16384", [](const ShellOptions& o) { return o.limits.maxUnsentOutput == 16384; }},
    {"queue-soft-limit-bytes", "2048", [](const ShellOptions& o) { return o.limits.queueSoftLimit == 2048; }},
    {"attentive-ms", "500", [](const ShellOptions& o) { return o.limits.attentiveMs == 500; }},
    {"sender-bytes-per-second", "0", [](const ShellOptions& o) { return o.limits.senderBytesPerSecond == 0; }},
    {"sender-burst-bytes", "1000", [](const ShellOptions& o) { return o.limits.senderBurstBytes == 1000; }},
    {"packet-cost-bytes", "0", [](const ShellOptions& o) { return o.limits.packetCost == 0; }},
    {"max-throttled-ms", "1000", [](const ShellOptions& o) { return o.limits.maxThrottledMs == 1000; }},
    {"login-failures-per-minute", "0", [](const ShellOptions& o) { return o.loginFailuresPerMinute == 0; }},
    {"weak-hashes", "refuse", [](const ShellOptions& o) { return o.weakHashes == TWeakHashes::kRefuse; }},
    {"cluster", "redis://app:pw@10.0.0.5:6380/2",
     [](const ShellOptions& o) {
       return o.cluster && o.cluster->host == "10.0.0.5" && o.cluster->port == 6380 && o.cluster->db == 2 &&
              o.cluster->user == "app" && o.cluster->password == "pw";
     }},
    {"cluster-ca", "ca.pem", [](const ShellOptions& o) { return o.clusterCaFile == "ca.pem"; }},
    {"cluster-name", "chat-2", [](const ShellOptions& o) { return o.clusterName == "chat-2"; }},
    {"node-name", "node.a_1", [](const ShellOptions& o) { return o.nodeName == "node.a_1"; }},
    {"cluster-ttl-ms", "1000", [](const ShellOptions& o) { return o.clusterTtlMs == 1000; }},
    {"cluster-keep-ms", "90000", [](const ShellOptions& o) { return o.clusterKeepMs == 90000; }},
};

// A file of the test's, removed when it goes.
class TempFile {
 public:
  explicit TempFile(const std::string& text) : path_(testing::TempDir() + "relay-accounts-XXXXXX") {
    const int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The cluster's password comes from its file, without the line end after
// it, and is shown nowhere; a file without one stops the options.
TEST(ShellOptionsTest, TheClusterPasswordIsReadFromItsFileAndShownNowhere) {
  const TempFile file("s3cret:with@signs\n");
  const ShellOptions options = Parse({"--cluster", "redis://relay@redis.lan", "--cluster-password-file", file.Path()});
  ASSERT_TRUE(options.cluster);
  EXPECT_EQ(options.cluster->password, "s3cret:with@signs");
  EXPECT_EQ(options.cluster->user, "relay");
  for (const auto& [name, value] : SettingValues(options))
    EXPECT_EQ(value.find("s3cret"), std::string::npos) << name << " = " << value;
  const ShellOptions inUrl = Parse({"--cluster", "redis://relay:s3cret@redis.lan"});
  for (const auto& [name, value] : SettingValues(inUrl))
    EXPECT_EQ(value.find("s3cret"), std::string::npos) << name << " = " << value;

  const TempFile empty("\n");
  try {
    Parse({"--cluster", "redis://redis.lan", "--cluster-password-file", empty.Path()});
    ADD_FAILURE() << "an empty password file was taken";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.what(), std::string(empty.Path()) + ": no password in it");
  }
}

// The accounts file is read with the options, from a flag or the config
// file; one that cannot be read or parsed stops them as a config file does.
TEST(ShellOptionsTest, TheAccountsFileIsReadWithTheOptions) {
  // A well-formed hash at the minimum cost; no password is checked here.
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  const TempFile accounts("# two\nann:" + hash + "\nbob:" + hash + "\n");
  const ShellOptions fromFlag = Parse({"--accounts", accounts.Path()});
  ASSERT_TRUE(fromFlag.accounts);
  EXPECT_EQ(fromFlag.accounts->Size(), 2u);
  EXPECT_NE(fromFlag.accounts->Find("bob"), nullptr);
  const TempFile config(std::string("accounts = ") + accounts.Path() + "\n");
  EXPECT_EQ(Parse({"--config", config.Path()}).accounts->Size(), 2u);
  EXPECT_FALSE(Parse({}).accounts) << "accounts without the setting";

  const TempFile broken("ann:" + hash + "\nbob\n");
  try {
    Parse({"--accounts", broken.Path()});
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(broken.Path()) + ":2: expected UserID:HASH");
  }
  EXPECT_THROW(Parse({"--accounts", "/nonexistent/accounts"}), ConfigError);
}

// A hash below the minimum cost, as another tool makes by default, loads
// with a warning unless weak hashes are refused, by flag or config key; the
// setting is applied before the file is read, wherever it stands.
TEST(ShellOptionsTest, WeakHashesLoadUnlessRefused) {
  const TempFile accounts(std::string("carol:") + support::kToolDefaultHash + "\n");
  const ShellOptions warned = Parse({"--accounts", accounts.Path()});
  ASSERT_TRUE(warned.accounts);
  EXPECT_NE(warned.accounts->Find("carol"), nullptr);
  EXPECT_EQ(warned.accounts->Warnings(),
            std::vector<std::string>{std::string(accounts.Path()) +
                                     ":1: carol: hash parameters m=4096,t=3,p=1 below the minimum; verified as they are"});
  const TempFile config(std::string("accounts = ") + accounts.Path() + "\nweak-hashes = refuse\n");
  const TempFile configFirst(std::string("weak-hashes = refuse\naccounts = ") + accounts.Path() + "\n");
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"--accounts", accounts.Path(), "--weak-hashes", "refuse"},
        {"--weak-hashes=refuse", "--accounts", accounts.Path()}, {"--config", config.Path()},
        {"--config", configFirst.Path()}}) {
    try {
      Parse(args);
      ADD_FAILURE() << args[0] << " " << args[1] << ": no ConfigError";
    } catch (const ConfigError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string(accounts.Path()) +
                                                    ":1: hash parameters below the minimum ("))
          << e.what();
    }
  }
  EXPECT_TRUE(Parse({"--config", config.Path(), "--weak-hashes", "warn"}).accounts) << "the flag overrides the file";
}

// A FIFO or a folder named as a file would block the read, at start or at a
// reload, or never end: such files are refused by their kind.
TEST(ShellOptionsTest, FilesThatAreNoRegularFilesAreRefused) {
  const std::string fifo = testing::TempDir() + "relay-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [file, why] : {std::pair{fifo, "not a regular file"}, std::pair{testing::TempDir(), "Is a directory"}}) {
    for (const char* option : {"--accounts", "--config"}) {
      try {
        Parse({option, file.c_str()});
        ADD_FAILURE() << option << " " << file << ": no ConfigError";
      } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), file + ": cannot read: " + why);
      }
    }
  }
  unlink(fifo.c_str());
}

// The certificate is loaded with the options; one that cannot serve stops
// them as a bad config file does, naming the file.
TEST(ShellOptionsTest, TheTlsCertificateIsLoadedForATlsPort) {
  const TTestCertificate certificate("chat.example.org");
  const std::string cert = certificate.CertFile();
  const std::string key = certificate.KeyFile();
  const ShellOptions loaded = Parse({"--tls-port", "0", "--tls-cert", cert.c_str(), "--tls-key", key.c_str()});
  ASSERT_TRUE(loaded.tls);
  EXPECT_EQ(loaded.tls->Subject(), "CN=chat.example.org");
  EXPECT_TRUE(Parse({"--tls-cert", cert.c_str(), "--tls-key", key.c_str()}).tls) << "checked without a port too";
  EXPECT_FALSE(Parse({}).tls);
  try {
    Parse({"--web-tls-port", "0", "--tls-cert", cert.c_str(), "--tls-key", cert.c_str()});
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("tls-key " + cert + ": no usable private key")) << e.what();
  }
}

TEST(ShellOptionsTest, EverySettingIsAnOptionAndAKey) {
  // The TLS settings are not taken alone: a port needs a certificate that
  // loads, and a certificate its key. The test's names of the files are
  // those of the certificate's folder.
  const TTestCertificate certificate;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(certificate.Path("."));
  const std::vector<const char*> loadable{"--tls-cert", certificate.CertFile().c_str(), "--tls-key",
                                          certificate.KeyFile().c_str()};
  const std::map<std::string, std::vector<const char*>> companions{
      {"tls-port", loadable}, {"web-tls-port", loadable}, {"tls-cert", {"--tls-key", "key.pem"}},
      {"tls-key", {"--tls-cert", "cert.pem"}}, {"cluster-ca", {"--cluster", "rediss://redis.example"}}};
  for (const SettingCase& c : kSettingCases) {
    const std::string key = c.key;
    const bool isSwitch = key == "headless";
    const std::string flag = "--" + key;
    std::vector<const char*> args{flag.c_str()};
    if (!isSwitch) args.push_back(c.value);
    if (const auto found = companions.find(key); found != companions.end())
      args.insert(args.begin(), found->second.begin(), found->second.end());
    const ShellOptions fromFlag = Parse(args);
    EXPECT_TRUE(c.holds(fromFlag)) << "option " << key;
    ShellOptions fromFile;
    ApplyConfig(fromFile, "# a comment\n\n  " + key + " = " + c.value + "  \n", "relay.conf");
    EXPECT_TRUE(c.holds(fromFile)) << "key " << key;
    EXPECT_FALSE(c.holds(ShellOptions{})) << key << ": the test value is the default";
  }
  std::filesystem::current_path(before);
}

// Every numeric setting's range: its lowest and highest values are taken,
// as an option and as a key, and one past either is refused with the
// setting's own message, as a usage error and as a config error.
struct RangeCase {
  const char* key;
  std::uint64_t low;
  std::uint64_t high;
  std::function<std::uint64_t(const ShellOptions&)> value;
};

constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
constexpr std::uint64_t kDayMs = 24 * 3600 * 1000;
// A packet, with the largest read (64 KiB) on top, within the framer's
// 32-bit offsets.
constexpr std::uint64_t kMostPacket = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 20);

template <auto Field>
std::uint64_t LimitOf(const ShellOptions& o) {
  return o.limits.*Field;
}
template <std::optional<int> ShellOptions::*Field>
std::uint64_t PortOf(const ShellOptions& o) {
  return static_cast<std::uint64_t>((o.*Field).value_or(-1));
}

const RangeCase kRangeCases[] = {
    {"port", 0, 65535, PortOf<&ShellOptions::port>},
    {"web-port", 0, 65535, PortOf<&ShellOptions::webPort>},
    {"metrics-port", 0, 65535, PortOf<&ShellOptions::metricsPort>},
    {"tls-port", 0, 65535, PortOf<&ShellOptions::tlsPort>},
    {"web-tls-port", 0, 65535, PortOf<&ShellOptions::webTlsPort>},
    {"login-failures-per-minute", 0, 1000000, [](const ShellOptions& o) { return o.loginFailuresPerMinute; }},
    {"max-clients", 0, 1u << 24, LimitOf<&TServerLimits::maxClients>},
    {"max-clients-per-address", 0, 1u << 24, LimitOf<&TServerLimits::maxClientsPerAddress>},
    {"tls-handshakes-per-second", 0, 1u << 20, LimitOf<&TServerLimits::tlsHandshakesPerSecond>},
    {"max-user-id-length", 1, 1u << 20, LimitOf<&TServerLimits::maxUserIDLength>},
    {"max-packet-bytes", 1, kMostPacket, LimitOf<&TServerLimits::maxRecvBuffer>},
    {"max-queue-bytes", 1, kTiB, LimitOf<&TServerLimits::maxSendBuffer>},
    {"max-unsent-bytes", 1, kTiB, LimitOf<&TServerLimits::maxUnsentOutput>},
    {"queue-soft-limit-bytes", 1, kTiB, LimitOf<&TServerLimits::queueSoftLimit>},
    {"attentive-ms", 1, kDayMs, LimitOf<&TServerLimits::attentiveMs>},
    {"sender-bytes-per-second", 0, kTiB, LimitOf<&TServerLimits::senderBytesPerSecond>},
    {"sender-burst-bytes", 1, kTiB, LimitOf<&TServerLimits::senderBurstBytes>},
    {"packet-cost-bytes", 0, 1u << 20, LimitOf<&TServerLimits::packetCost>},
    {"max-throttled-ms", 1, kDayMs, LimitOf<&TServerLimits::maxThrottledMs>},
    {"cluster-ttl-ms", 300, 600000, [](const ShellOptions& o) { return o.clusterTtlMs; }},
    {"cluster-keep-ms", 1000, kDayMs, [](const ShellOptions& o) { return o.clusterKeepMs; }},
};

TEST(ShellOptionsTest, EveryNumberIsTakenWithinItsRangeAndRefusedPastIt) {
  const TTestCertificate certificate;
  for (const RangeCase& c : kRangeCases) {
    const std::string key = c.key;
    const std::string flag = "--" + key;
    const bool port = key.ends_with("port");
    for (const std::uint64_t accepted : {c.low, c.high}) {
      const std::string value = std::to_string(accepted);
      std::vector<const char*> args{flag.c_str(), value.c_str()};
      // A TLS port is taken only with a certificate that loads.
      if (key.ends_with("tls-port"))
        args.insert(args.end(), {"--tls-cert", certificate.CertFile().c_str(), "--tls-key",
                                 certificate.KeyFile().c_str()});
      EXPECT_EQ(c.value(Parse(args)), accepted) << flag << " " << value;
      ShellOptions fromFile;
      ApplyConfig(fromFile, key + " = " + value + "\n", "relay.conf");
      EXPECT_EQ(c.value(fromFile), accepted) << key << " = " << value;
    }
    const std::string below = c.low == 0 ? "-1" : std::to_string(c.low - 1);
    for (const std::string& refused : {below, std::to_string(c.high + 1)}) {
      std::string why = port ? "invalid port: " : "invalid value: ";
      why.append(refused);
      if (!port) why.append(" (").append(std::to_string(c.low)).append(" to ").append(std::to_string(c.high)).append(")");
      try {
        Parse({flag.c_str(), refused.c_str()});
        ADD_FAILURE() << flag << " " << refused << " was taken";
      } catch (const UsageError& e) {
        EXPECT_EQ(e.what(), flag + ": " + why);
      }
      try {
        ShellOptions fromFile;
        ApplyConfig(fromFile, key + " = " + refused + "\n", "relay.conf");
        ADD_FAILURE() << key << " = " << refused << " was taken";
      } catch (const ConfigError& e) {
        EXPECT_EQ(e.what(), "relay.conf:1: " + key + ": " + why);
      }
    }
  }
}

// The largest packet the options take, and the read that may come on top
// of it before the cap is checked, fit the framer's offsets.
TEST(ShellOptionsTest, TheLargestPacketFitsTheFramer) {
  constexpr std::size_t kLargestRead = 64 * 1024;
  const ShellOptions options = Parse({"--max-packet-bytes", std::to_string(kMostPacket).c_str()});
  EXPECT_LE(options.limits.maxRecvBuffer + kLargestRead, TStreamFramer::kMostBytes);
}

struct ConfigErrorCase {
  const char* name;
  const char* text;
  const char* message;
};

class ConfigErrors : public testing::TestWithParam<ConfigErrorCase> {};

TEST_P(ConfigErrors, NameTheFileAndLine) {
  ShellOptions options;
  try {
    ApplyConfig(options, GetParam().text, "relay.conf");
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigErrors,
    testing::Values(ConfigErrorCase{"UnknownKey", "port = 1\nbogus = 2\n", "relay.conf:2: unknown key: bogus"},
                    ConfigErrorCase{"NoEquals", "# ok\nport 2100\n", "relay.conf:2: expected key = value"},
                    ConfigErrorCase{"BadPort", "\n\nport = 99999", "relay.conf:3: port: invalid port: 99999"},
                    ConfigErrorCase{"BadSwitch", "headless = maybe",
                                    "relay.conf:1: headless: invalid value: maybe (true or false)"},
                    ConfigErrorCase{"EmptyOrigin", "web-origin =", "relay.conf:1: web-origin: an origin cannot be empty"},
                    ConfigErrorCase{"OptionOnly", "config = other.conf", "relay.conf:1: unknown key: config"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellOptionsTest, TheCommandLineOverridesTheFile) {
  std::string pattern = testing::TempDir() + "relay-config-XXXXXX";
  char* path = pattern.data();
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "port = 2100\nweb-port = 8080\nweb-origin = https://a.example\nweb-origin = https://b.example\n"
      "max-queue-bytes = 1000\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const ShellOptions fileOnly = Parse({"--config", path});
  EXPECT_EQ(fileOnly.port, 2100);
  EXPECT_EQ(fileOnly.webOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Wherever the option stands, before or after --config, it wins; origins
  // given on the command line replace the file's.
  const ShellOptions both = Parse({"--port", "2200", "--web-origin=https://c.example", "--config", path});
  EXPECT_EQ(both.port, 2200);
  EXPECT_EQ(both.webPort, 8080);
  EXPECT_EQ(both.limits.maxSendBuffer, 1000u);
  EXPECT_EQ(both.webOrigins, std::vector<std::string>{"https://c.example"});
  unlink(path);
  try {
    Parse({"--config", path});
    ADD_FAILURE() << "a missing file was read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(path) + ": cannot read: No such file or directory");
  }
}

TEST(ShellOptionsTest, VersionNamesTheProgram) {
  EXPECT_TRUE(Parse({"--version"}).version);
  EXPECT_EQ(VersionText("/opt/relay/Server"), "Server " RELAY_VERSION "\n");
}

// Every setting of the table is told of, in either build.
TEST(ShellOptionsTest, UsageNamesTheProgramAndEveryOption) {
  for (const bool window : {true, false}) {
    const std::string usage = UsageText("/opt/relay/Server", window);
    EXPECT_TRUE(usage.starts_with("Usage: /opt/relay/Server ")) << usage;
    EXPECT_EQ(usage.find("shows its window") != std::string::npos, window) << usage;
    for (const auto& [name, value] : SettingValues(ShellOptions{}))
      EXPECT_NE(usage.find("\n  --" + std::string(name) + " "), std::string::npos) << name;
    for (const char* option :
         {"--config FILE", "--help", "--version", "--add-account FILE USERID", "--remove-account FILE USERID"})
      EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// Sets or unsets an environment variable for its lifetime.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvironmentValue() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct DisplayCase {
  const char* name;
  const char* display;
  const char* wayland;
  bool none;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class NoDisplayRule : public testing::TestWithParam<DisplayCase> {};

TEST_P(NoDisplayRule, NeedsBothVariablesUnsetOrEmpty) {
  EnvironmentValue display("DISPLAY", GetParam().display);
  EnvironmentValue wayland("WAYLAND_DISPLAY", GetParam().wayland);
  EXPECT_EQ(NoDisplay(), GetParam().none);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDisplayRule,
                         testing::Values(DisplayCase{"BothUnset", nullptr, nullptr, true},
                                         DisplayCase{"BothEmpty", "", "", true},
                                         DisplayCase{"X11", ":0", nullptr, false},
                                         DisplayCase{"Wayland", nullptr, "wayland-0", false},
                                         DisplayCase{"Both", ":1", "wayland-1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
