// The built program, run headless as a child process, spoken to over
// loopback byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using support::LoopbackClient;
using support::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::string kServer = RELAY_SERVER_BINARY;

class ServerProcessTest : public testing::Test {
 protected:
  void SetUp() override { server_ = support::StartListeningServer(kServer, port_); }

  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerProcessTest, EveryConnectionReceivesExactlyThePolicy) {
  for (int i = 0; i < 2; ++i) {
    LoopbackClient client(port_);
    EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
    EXPECT_EQ(client.ReadFor(200ms), "") << "more than the 92 bytes arrived";
    EXPECT_EQ(client.Ending(), LoopbackClient::End::Open);
  }
  EXPECT_TRUE(server_->Running());
}

// Greeting a connection that is already reset fails with EPIPE or
// ECONNRESET; that must end the connection, never the process.
TEST_F(ServerProcessTest, ConnectionsResetBeforeTheGreetingLeaveTheServerServing) {
  for (int i = 0; i < 20; ++i) LoopbackClient(port_).Reset();
  LoopbackClient client(port_);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->StandardError(), "");
}

// SIGHUP never ends the server; without a config file it only says so.
TEST_F(ServerProcessTest, SighupWithoutAConfigFileChangesNothing) {
  server_->Signal(SIGHUP);
  EXPECT_TRUE(server_->WaitForStandardErrorHolding("warn: SIGHUP: no config file"))
      << server_->StandardError();
  EXPECT_TRUE(server_->Running());
  LoopbackClient client(port_);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);
}

// The sweep runs every 10 s and closes after 30 s of silence: a silent
// client goes between 30 and 40 s after it connected. A client that polled
// in the meantime is still there then.
TEST_F(ServerProcessTest, SilentClientIsClosedBetween30And40Seconds) {
  const auto connected = Clock::now();
  LoopbackClient silent(port_);
  LoopbackClient talker(port_);
  ASSERT_EQ(silent.ReadGreeting(), support::kGreeting);
  ASSERT_EQ(talker.ReadGreeting(), support::kGreeting);

  EXPECT_FALSE(silent.WaitUntil([] { return false; }, 20s));
  // A poll: its answer is the empty queue and one 0x07.
  talker.Send("\x07");
  EXPECT_EQ(talker.ReadExactly(1, support::kPatience), "\x07");
  const auto end = silent.WaitForEnd(25s);
  const auto closedAfter = Clock::now() - connected;

  EXPECT_EQ(end, LoopbackClient::End::Orderly);
  EXPECT_GE(closedAfter, 29900ms);
  EXPECT_LE(closedAfter, 41s);
  EXPECT_EQ(talker.ReadFor(10ms), "");
  EXPECT_EQ(talker.Ending(), LoopbackClient::End::Open) << "the client that spoke at 20 s was closed";
}

struct StopCase {
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServerStop : public ServerProcessTest, public testing::WithParamInterface<StopCase> {};

// Shutdown closes every connection without sending what waits in the send
// queues and without departure notices.
TEST_P(ServerStop, ClosesEveryConnectionAndExitsWithZero) {
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(port_);
    ASSERT_EQ(clients.back().ReadGreeting(), support::kGreeting);
  }
  // Two log in, each followed by a poll; the second login queues a notice
  // for the first, which it never polls for.
  for (int i = 0; i < 2; ++i) {
    clients[i].Send("Code=Login\r\nUserID=user" + std::to_string(i) + "\r\n\a\a");
    ASSERT_TRUE(clients[i].WaitUntil([&] { return clients[i].Received().ends_with("Code=OkLogin\r\n\a\a"); },
                                     support::kPatience))
        << clients[i].Received();
    clients[i].Take(clients[i].Received().size());
  }

  server_->Signal(GetParam().signal);
  for (auto& client : clients) {
    EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
    EXPECT_EQ(client.Received(), "") << "sent at shutdown";
  }
  EXPECT_EQ(server_->WaitExit(), 0);
  EXPECT_EQ(server_->StandardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerStop,
                         testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kBindErrorLine =
    "error: Server: Windows socket error: Address already in use (98), on API 'bind'\n";

// A second copy on the same port reports the bind failure in one line and
// runs on without listening until it is stopped; the first is undisturbed.
TEST_F(ServerProcessTest, SecondCopyReportsTheBindErrorAndRunsOn) {
  ServerProcess second(kServer, {"--headless", "--log-level", "warn", "--port", std::to_string(port_)});
  ASSERT_TRUE(second.WaitForStandardError([](const std::string& err) { return err.find('\n') != err.npos; }));
  EXPECT_EQ(second.StandardError(), kBindErrorLine);

  EXPECT_EQ(second.WaitExit(300ms), ServerProcess::kStillRunning);
  LoopbackClient client(port_);
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);

  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.StandardError(), kBindErrorLine);
  EXPECT_TRUE(server_->Running());
}

// A failure while the program sets itself up, before the window is built:
// here the reactor cannot be created. One "Application Error" line and exit
// code 1. (A refused system call rather than a lowered descriptor limit:
// UBSan's vptr check needs free descriptors and misreports without them.)
TEST(ServerStartUp, FailureBeforeTheWindowIsBuiltExitsWithOne) {
  ServerProcess server(kServer, {"--headless", "--port", "0"},
                       {.refusedCalls = {{SYS_epoll_create1, EMFILE}}});
  EXPECT_EQ(server.WaitExit(), 1);
  const std::string err = server.StandardError();
  EXPECT_TRUE(err.starts_with("error: Application Error: ")) << err;
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* output;
  const char* error;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class ServerCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ServerCommandLine, AnswersWithoutStarting) {
  ServerProcess server(kServer, GetParam().args);
  EXPECT_EQ(server.WaitExit(), GetParam().exitCode);
  EXPECT_NE(server.StandardOutput().find(GetParam().output), std::string::npos) << server.StandardOutput();
  EXPECT_NE(server.StandardError().find(GetParam().error), std::string::npos) << server.StandardError();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCommandLine,
    testing::Values(CommandLineCase{"Help", {"--help"}, 0, "Usage: ", ""},
                    CommandLineCase{"Version", {"--version"}, 0, "Server 0.", ""},
                    CommandLineCase{"UnknownOption", {"--bogus"}, 64, "", "unknown option: --bogus\nTry '"},
                    CommandLineCase{"BadPort", {"--headless", "--port", "x"}, 64, "", "--port: invalid port: x"},
                    CommandLineCase{"MissingConfig", {"--headless", "--config", "no-such.conf"}, 78, "",
                                    "no-such.conf: cannot read: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Under systemd (Type=notify): READY=1 once the port accepts, with a
// status line, and STOPPING=1 at SIGTERM, on the socket NOTIFY_SOCKET names.
TEST(ServiceNotify, ReadyOnceListeningAndStoppingAtSigterm) {
  const std::string path = testing::TempDir() + "relay-notify-" + std::to_string(getpid());
  const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sink, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  unlink(path.c_str());
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto receive = [sink](std::chrono::milliseconds limit) {
    pollfd ready{sink, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::string();
    char message[512];
    const ssize_t got = recv(sink, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : std::string();
  };

  // Port 0: the log names the port the kernel picked.
  ServerProcess server(kServer, {"--headless", "--log-level", "info", "--port", "0"},
                       {.environment = {"NOTIFY_SOCKET=" + path}});
  const std::string ready = receive(support::kPatience);
  EXPECT_TRUE(ready.starts_with("READY=1\nSTATUS=0 connections, 0 users logged in")) << ready;
  const std::string err = server.StandardError();
  const std::string said = "listening on port ";
  const std::size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  // Ready means listening: a client is taken at once.
  LoopbackClient client(std::stoi(err.substr(at + said.size())));
  EXPECT_EQ(client.ReadGreeting(), support::kGreeting);

  server.Signal(SIGTERM);
  std::string stopping;
  for (int i = 0; i < 5 && stopping.find("STOPPING=1") == std::string::npos; ++i) stopping = receive(support::kPatience);
  EXPECT_EQ(stopping, "STOPPING=1");
  EXPECT_EQ(server.WaitExit(), 0);
  close(sink);
  unlink(path.c_str());
}

}  // namespace
