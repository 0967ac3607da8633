// A scripted chat session against the built server, run as a process of
// its own: three clients log in, broadcast, whisper, list the users, get
// displaced and log out, and every byte they receive is checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/Accounts.h"
#include "tests/chat/ChatWire.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ToolHashes.h"

namespace {

using support::LoopbackClient;

// Sends bytes that end in a poll and returns the poll's answer.
std::string Exchange(LoopbackClient& client, std::string_view bytes) {
  client.Send(bytes);
  std::optional<std::size_t> length;
  client.WaitUntil(
      [&] {
        client.FlushOutput();
        length = chatwire::PollAnswerLength(client.Received());
        return length.has_value();
      },
      support::kPatience);
  return client.Take(length.value_or(client.Received().size()));
}

// Everything the server sends before it ends the connection.
std::string UntilEnd(LoopbackClient& client) {
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
  return client.Take(client.Received().size());
}

TEST(ChatSession, ThreeClientsTalkAndLeave) {
  int port = 0;
  const auto server = support::StartListeningServer(RELAY_SERVER_BINARY, port);
  LoopbackClient alice(port);
  LoopbackClient bob(port);
  LoopbackClient carol(port);
  EXPECT_EQ(alice.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(bob.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(carol.ReadGreeting(), support::kGreeting);

  EXPECT_EQ(Exchange(alice, "Code=Login\r\nUserID=alice\r\nPassword=pw\r\n\a\a"),
            "UserID=alice\r\nUserName=\r\nCode=OkLogin\r\n\a\a");
  EXPECT_EQ(Exchange(bob, "Code=Login\r\nUserID=bob\r\n\a\a"),
            "UserID=bob\r\nUserName=\r\nCode=OkLogin\r\n\a\a");

  // carol has not logged in: she may ask, and is not listed.
  EXPECT_EQ(Exchange(carol, "Code=AskUserList\r\n\a\a"),
            "Code=UserList\r\nUserID=alice\r\nUserName=\nend.\nUserID=bob\r\nUserName=\nend.\n\r\n\a\a");

  // A broadcast reaches its sender too, behind what already waited.
  EXPECT_EQ(Exchange(alice, "SendTo=All\nMsg=hello, all\n\a\a"),
            "UserID=bob\r\nUserName=\r\nCode=UserIn\r\n\aSendTo=All\r\nMsg=hello, all\r\n\a\a");
  EXPECT_EQ(Exchange(bob, "SendTo=UserID\r\nSendTo.UserID=alice\r\nMsg=just you\r\n\a\a"),
            "SendTo=All\r\nMsg=hello, all\r\n\a\a");
  EXPECT_EQ(Exchange(carol, "\a"), "\a") << "a guest receives nothing";

  // carol logs in as alice: the older alice gets her queue and the reason
  // at once, and is closed.
  EXPECT_EQ(Exchange(carol, "Code=Login\r\nUserID=alice\r\n\a\a"),
            "UserID=alice\r\nUserName=\r\nCode=OkLogin\r\n\a\a");
  EXPECT_EQ(UntilEnd(alice), "SendTo=UserID\r\nSendTo.UserID=alice\r\nMsg=just you\r\n\aCode=IDinUse\r\n\a");
  EXPECT_EQ(Exchange(bob, "\a"),
            "Code=UserOut\r\nUserID=alice\r\n\aUserID=alice\r\nUserName=\r\nCode=UserIn\r\n\a\a");

  bob.Send("Code=Logout\r\n\a");
  EXPECT_EQ(UntilEnd(bob), "");
  EXPECT_EQ(Exchange(carol, "Code=AskUserList\r\n\a\a"),
            "Code=UserOut\r\nUserID=bob\r\n\aCode=UserList\r\nUserID=alice\r\nUserName=\nend.\n\r\n\a\a");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_EQ(server->StandardError(), "");
}

// The limits come from the config file (and the options) into the running
// server: here a user ID longer than the file allows is refused.
TEST(ChatSession, TheConfigFilesLimitsApply) {
  std::string path = testing::TempDir() + "relay-session-XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string text = "# short names only\nmax-user-id-length = 3\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  int port = 0;
  const auto server = support::StartListeningServer(RELAY_SERVER_BINARY, port, {"--config", path});
  LoopbackClient client(port);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(Exchange(client, "Code=Login\r\nUserID=abcd\r\n\a\a"), "\a");
  EXPECT_EQ(Exchange(client, "Code=Login\r\nUserID=abc\r\n\a\a"), "UserID=abc\r\nUserName=\r\nCode=OkLogin\r\n\a\a");
  unlink(path.c_str());
}

void WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string LogIn(LoopbackClient& client, const std::string& userID) {
  return Exchange(client, "Code=Login\r\nUserID=" + userID + "\r\nPassword=hunter2\r\n\a\a");
}

std::string OkLogin(const std::string& userID) { return "UserID=" + userID + "\r\nUserName=\r\nCode=OkLogin\r\n\a\a"; }

// SIGHUP reads the file again: a changed limit applies to later logins, a
// broken file keeps the settings in force, and the server never stops for
// it. The log tells each step, and logins and closes, without a password.
TEST(ChatSession, SighupReloadsTheConfigFile) {
  std::string path = testing::TempDir() + "relay-reload-XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  WriteFile(path, "max-user-id-length = 3\n");
  int port = 0;
  const auto server =
      support::StartListeningServer(RELAY_SERVER_BINARY, port, {"--config", path, "--log-level", "info"});
  const auto logged = [&](const std::string& text) { return server->WaitForStandardErrorHolding(text); };
  EXPECT_TRUE(logged("info: listening on port " + std::to_string(port) + " (chat)")) << server->StandardError();

  LoopbackClient first(port);
  EXPECT_EQ(first.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogIn(first, "abcd"), "\a");
  EXPECT_EQ(LogIn(first, "abc"), OkLogin("abc"));
  EXPECT_TRUE(logged("info: login: abc\n")) << server->StandardError();

  WriteFile(path, "# longer names now\nmax-user-id-length = 10\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(logged("reloaded " + path + ": max-user-id-length 3 -> 10\n")) << server->StandardError();
  LoopbackClient second(port);
  EXPECT_EQ(second.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogIn(second, "abcdefgh"), OkLogin("abcdefgh"));

  WriteFile(path, "max-user-id-length = ten\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(logged("error: reload failed, the settings in force stay: " + path +
                     ":1: max-user-id-length: invalid value: ten"))
      << server->StandardError();
  LoopbackClient third(port);
  EXPECT_EQ(third.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogIn(third, "abcdefghi"), OkLogin("abcdefghi"));

  // A port is named, not opened, until a restart.
  WriteFile(path, "max-user-id-length = 10\nmetrics-port = 9\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(logged("reloaded " + path + ": nothing changed; not applied until a restart: metrics-port (none) -> 9\n"))
      << server->StandardError();

  first.Send("Code=Logout\r\n\a");
  EXPECT_TRUE(logged("info: close: abc (logout)")) << server->StandardError();
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->StandardError().find("hunter2"), std::string::npos) << "a password reached the log";
  unlink(path.c_str());
}

}  // namespace

namespace {

std::string TempPath(const std::string& stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

std::string LogInWith(LoopbackClient& client, const std::string& userID, const std::string& password) {
  return Exchange(client, "Code=Login\r\nUserID=" + userID + "\r\nPassword=" + password + "\r\n\a\a");
}

// With --accounts, only the right password logs in, anything else is told
// LoginFailed, and the log names users but never a password or a hash.
// SIGHUP reads the accounts again, and a broken file keeps the old ones.
TEST(ChatSession, AccountsCheckLoginsAndReloadOnSighup) {
  const std::string accounts = TempPath("relay-accounts");
  const std::string annHash = HashPassword("correct horse");
  WriteFile(accounts, "ann:" + annHash + "\n");
  int port = 0;
  const auto server = support::StartListeningServer(RELAY_SERVER_BINARY, port,
                                                    {"--accounts", accounts, "--log-level", "info"});
  const auto logged = [&](const std::string& text) { return server->WaitForStandardErrorHolding(text); };
  LoopbackClient client(port);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogInWith(client, "ann", "wrong horse"), "Code=LoginFailed\r\n\a\a");
  EXPECT_EQ(LogInWith(client, "bob", "battery"), "Code=LoginFailed\r\n\a\a");
  EXPECT_EQ(LogInWith(client, "ann", "correct horse"), OkLogin("ann"));
  EXPECT_TRUE(logged("info: login failed: bob")) << server->StandardError();

  WriteFile(accounts, "ann:" + annHash + "\nbob\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(logged("error: reload failed, the settings in force stay: " + accounts + ":2: expected UserID:HASH"))
      << server->StandardError();
  LoopbackClient second(port);
  EXPECT_EQ(second.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogInWith(second, "bob", "battery"), "Code=LoginFailed\r\n\a\a");

  WriteFile(accounts, "ann:" + annHash + "\nbob:" + HashPassword("battery") + "\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(logged("2 accounts read")) << server->StandardError();
  EXPECT_EQ(LogInWith(second, "bob", "battery"), OkLogin("bob"));
  EXPECT_EQ(Exchange(client, "\a"), "UserID=bob\r\nUserName=\r\nCode=UserIn\r\n\a\a") << "ann stayed in";

  EXPECT_TRUE(server->Running());
  const std::string err = server->StandardError();
  for (const std::string& secret : std::vector<std::string>{"correct horse", "wrong horse", "battery", annHash.substr(30)})
    EXPECT_EQ(err.find(secret), std::string::npos) << "the log holds " << secret;
  unlink(accounts.c_str());
}

// A broken accounts file keeps the server from starting: exit 78, the file
// and line named.
TEST(ChatSession, ABrokenAccountsFileStopsTheStart) {
  const std::string accounts = TempPath("relay-accounts");
  WriteFile(accounts, "# one account\nann:$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA\n");
  support::ServerProcess server(RELAY_SERVER_BINARY, {"--headless", "--port", "0", "--accounts", accounts});
  EXPECT_EQ(server.WaitExit(), 78);
  EXPECT_NE(server.StandardError().find(accounts + ":2: "), std::string::npos) << server.StandardError();
  EXPECT_EQ(server.StandardError().find("c2FsdHNhbHQ"), std::string::npos) << "the hash was printed";
  unlink(accounts.c_str());
}

// A hash made by another tool below the minimum cost starts the server:
// the log names its user and parameters, and the login is checked at the
// hash's own cost. With weak hashes refused the start stops with exit 78.
TEST(ChatSession, AWeakHashOfAnotherToolIsVerifiedWithAWarning) {
  const std::string accounts = TempPath("relay-accounts");
  WriteFile(accounts, std::string("# made by argon2 -id\ncarol:") + support::kToolDefaultHash + "\n");
  int port = 0;
  const auto server = support::StartListeningServer(RELAY_SERVER_BINARY, port, {"--accounts", accounts});
  EXPECT_TRUE(server->WaitForStandardErrorHolding(
      "warn: " + accounts + ":2: carol: hash parameters m=4096,t=3,p=1 below the minimum; verified as they are"))
      << server->StandardError();
  LoopbackClient client(port);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogInWith(client, "carol", "pass words"), "Code=LoginFailed\r\n\a\a");
  EXPECT_EQ(LogInWith(client, "carol", support::kToolPassword), OkLogin("carol"));
  EXPECT_EQ(server->StandardError().find("ZGViaWFu"), std::string::npos) << "the hash was printed";

  support::ServerProcess refused(RELAY_SERVER_BINARY,
                                 {"--headless", "--port", "0", "--accounts", accounts, "--weak-hashes", "refuse"});
  EXPECT_EQ(refused.WaitExit(), 78);
  EXPECT_NE(refused.StandardError().find(accounts + ":2: hash parameters below the minimum ("), std::string::npos)
      << refused.StandardError();
  unlink(accounts.c_str());
}

// A file past its cap, made sparse so that it costs no disk.
void MakeHuge(const std::string& path) { ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0); }

// A config or accounts file past its cap is refused before it is read: at
// start the server stops with exit 78, naming the file and why; at a
// reload the settings in force stay, and the poll sent right behind the
// signal is answered at once, not after a gigabyte is read.
struct HugeFileCase {
  const char* name;
  const char* option;
  // Settings that make "abc" the only user who logs in, of the two tried.
  std::string (*contents)();
  const char* why;
};

void PrintTo(const HugeFileCase& c, std::ostream* os) { *os << c.name; }

class HugeFile : public testing::TestWithParam<HugeFileCase> {};

TEST_P(HugeFile, IsRefusedAtStartAndAtAReload) {
  const HugeFileCase& c = GetParam();
  const std::string path = TempPath("relay-huge");
  WriteFile(path, c.contents());
  MakeHuge(path);
  support::ServerProcess refused(RELAY_SERVER_BINARY, {"--headless", "--port", "0", c.option, path});
  EXPECT_EQ(refused.WaitExit(), 78);
  EXPECT_NE(refused.StandardError().find(path + ": cannot read: " + c.why), std::string::npos)
      << refused.StandardError();

  WriteFile(path, c.contents());
  int port = 0;
  const auto server = support::StartListeningServer(RELAY_SERVER_BINARY, port, {c.option, path});
  LoopbackClient first(port);
  EXPECT_EQ(first.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogIn(first, "abc"), OkLogin("abc"));
  MakeHuge(path);
  server->Signal(SIGHUP);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(first, "\a"), "\a");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1)) << "the poll waited for the file";
  EXPECT_TRUE(server->WaitForStandardErrorHolding("error: reload failed, the settings in force stay: " + path +
                                                  ": cannot read: " + c.why))
      << server->StandardError();
  LoopbackClient second(port);
  EXPECT_EQ(second.ReadGreeting(), support::kGreeting);
  EXPECT_EQ(LogIn(second, "abcd"), c.option == std::string("--config") ? "\a" : "Code=LoginFailed\r\n\a\a")
      << "the settings in force changed";
  EXPECT_TRUE(server->Running());
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugeFile,
    testing::Values(HugeFileCase{"Config", "--config", [] { return std::string("max-user-id-length = 3\n"); },
                                 "larger than 1 MiB"},
                    HugeFileCase{"Accounts", "--accounts",
                                 [] { return "abc:" + HashPassword("hunter2") + "\n"; }, "larger than 16 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
