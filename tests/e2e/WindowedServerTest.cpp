// The built program with its window, run as a child process on an X server
// of the test's own (Xvfb). Qt's display connection starts threads that the
// offscreen platform does not, and a signal may be handed to any of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/LoopbackClient.h"
#include "tests/support/Ports.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using support::LoopbackClient;
using support::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::string kServer = RELAY_SERVER_BINARY;

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == rest.npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// An Xvfb on a display number that it picks itself and names through a pipe
// (-displayfd), so that tests run side by side never meet on one display.
class VirtualDisplay {
 public:
  // Throws std::runtime_error when Xvfb is missing or does not come up.
  VirtualDisplay() {
    const std::string binary = FindOnPath("Xvfb");
    if (binary.empty())
      throw std::runtime_error("Xvfb is not on PATH; scripts/install-deps installs it (package xvfb)");
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) < 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    // Prepared before fork: between fork and exec only async-signal-safe calls.
    std::vector<std::string> strings{binary,        "-displayfd", std::to_string(pipeFds[1]), "-nolisten",
                                     "tcp",         "-screen",    "0",                        "1024x768x24"};
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies leaves no X server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      fcntl(pipeFds[1], F_SETFD, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const int forkError = errno;
    close(pipeFds[1]);
    if (pid_ < 0) {
      close(pipeFds[0]);
      throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
    }
    const std::string number = ReadLine(pipeFds[0]);
    close(pipeFds[0]);
    if (number.empty()) {
      Stop();
      throw std::runtime_error("Xvfb did not name its display within the time limit or ended first");
    }
    name_ = ":" + number;
  }

  ~VirtualDisplay() { Stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& Name() const { return name_; }

 private:
  // The display number Xvfb writes once it accepts connections; empty when
  // the pipe ends or stays silent first.
  static std::string ReadLine(int fd) {
    std::string line;
    const auto deadline = Clock::now() + support::kPatience;
    while (Clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
      char c;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  // SIGTERM lets Xvfb remove its lock file; SIGKILL if it lingers.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + support::kPatience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

bool PortTakenByAnother(int port) {
  try {
    support::PortHolder probe(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

// Whether the main thread of process pid blocks signal, as its
// /proc/<pid>/status tells; false when that cannot be read.
bool Blocks(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

ServerProcess::Options OnDisplay(const VirtualDisplay& display) {
  return {.environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}};
}

// Runs the program with its window on display, --port N with a free port N,
// and waits until it listens there. A bind failure shows a box rather than
// a line on standard error, so a port that another process took in the
// meantime is told by trying to bind it.
std::unique_ptr<ServerProcess> StartWindowedServer(const VirtualDisplay& display, int& port) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    port = support::FindFreePort();
    auto server = std::make_unique<ServerProcess>(
        kServer, std::vector<std::string>{"--port", std::to_string(port)}, OnDisplay(display));
    if (server->WaitListening(port)) return server;
    if (server->Running() && PortTakenByAnother(port) && attempt < kAttempts) continue;
    const int exitCode = server->WaitExit(0ms);
    throw std::runtime_error(
        "the windowed server did not listen on port " + std::to_string(port) +
        (exitCode == ServerProcess::kStillRunning ? " and runs on" : "; exit code " + std::to_string(exitCode)) +
        "; its standard error: " + server->StandardError());
  }
}

struct StopCase {
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WindowedServerStop : public testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    try {
      display_ = std::make_unique<VirtualDisplay>();
    } catch (const std::runtime_error& error) {
      FAIL() << error.what();
    }
  }

  // The server is a client of the display: it goes first.
  void TearDown() override {
    server_.reset();
    display_.reset();
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<ServerProcess> server_;
};

// The signal closes the window, and the shutdown that follows closes every
// connection and exits with 0, whichever thread the kernel picks for it.
TEST_P(WindowedServerStop, ClosesTheWindowAndShutsDownInOrder) {
  int port = 0;
  server_ = StartWindowedServer(*display_, port);
  LoopbackClient client(port);
  ASSERT_EQ(client.ReadGreeting(), support::kGreeting);

  server_->Signal(GetParam().signal);
  EXPECT_EQ(server_->WaitExit(), 0) << server_->StandardError();
  EXPECT_EQ(client.WaitForEnd(support::kPatience), LoopbackClient::End::Orderly);
}

// A port that is taken fails the start-up, which shows its box before the
// Qt loop runs. The signal, taken while the box is open, closes it and
// ends the program in order rather than being lost.
TEST_P(WindowedServerStop, EndsTheProgramWhileTheStartUpBoxIsOpen) {
  support::PortHolder taken;
  server_ = std::make_unique<ServerProcess>(kServer, std::vector<std::string>{"--port", std::to_string(taken.Port())},
                                            OnDisplay(*display_));
  // Sent before main() blocks it, the signal would meet its default action.
  const auto deadline = Clock::now() + support::kPatience;
  while (server_->Running() && !Blocks(server_->Pid(), GetParam().signal) && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server_->Running()) << server_->StandardError();
  ASSERT_TRUE(Blocks(server_->Pid(), GetParam().signal));

  server_->Signal(GetParam().signal);
  EXPECT_EQ(server_->WaitExit(), 0) << server_->StandardError();
}

// SIGHUP reloads; without a config file there is nothing to read, and the
// window says nothing of it: the program serves on.
TEST_F(WindowedServerStop, SighupLeavesTheWindowServing) {
  int port = 0;
  server_ = StartWindowedServer(*display_, port);
  LoopbackClient before(port);
  ASSERT_EQ(before.ReadGreeting(), support::kGreeting);
  server_->Signal(SIGHUP);
  EXPECT_TRUE(server_->WaitForStandardErrorHolding("warn: SIGHUP: no config file"))
      << server_->StandardError();
  EXPECT_TRUE(server_->Running());
  LoopbackClient after(port);
  EXPECT_EQ(after.ReadGreeting(), support::kGreeting);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowedServerStop,
                         testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
