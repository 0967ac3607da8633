#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Patience.h"

namespace support {

// A program run as a child process for end-to-end tests, with its standard
// output and standard error captured through pipes. The destructor kills
// and reaps it if it is still running.
class ServerProcess {
 public:
  // A system call that fails in the child, without being made, with error.
  struct RefusedCall {
    long number;  // SYS_...
    int error;
  };

  struct Options {
    // Refused through a seccomp filter installed before exec. A child that
    // cannot install it exits with kSetupFailed.
    std::vector<RefusedCall> refusedCalls = {};
    // "NAME=value" entries that replace or add to the inherited environment.
    std::vector<std::string> environment = {};
  };

  static constexpr int kSetupFailed = 125;
  // WaitExit's answer while the process still runs.
  static constexpr int kStillRunning = -1;

  // Runs binary with args (argv[0] is binary itself); throws
  // std::runtime_error when fork or the pipes fail.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args);
  ServerProcess(const std::string& binary, const std::vector<std::string>& args, Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  bool Running();
  // The exit code once the process has ended (128 + N for a signal N), or
  // kStillRunning when it has not ended within limit.
  int WaitExit(std::chrono::milliseconds limit = kPatience);

  // What the process has written so far.
  const std::string& StandardOutput();
  const std::string& StandardError();
  // Waits until done() holds for the standard error written so far.
  bool WaitForStandardError(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit = kPatience);
  // Waits until the standard error written so far holds text.
  bool WaitForStandardErrorHolding(const std::string& text, std::chrono::milliseconds limit = kPatience);
  // Waits until the process holds a listening TCP socket on port; false
  // when it does not within limit or ends first.
  bool WaitListening(int port, std::chrono::milliseconds limit = kPatience);

 private:
  void ReadPipes();
  void Reap(int status);

  pid_t pid_ = -1;
  int status_ = kStillRunning;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs binary --headless --port N with a free port N and waits until it
// listens there. A port that another process took in the meantime makes it
// try again with another. port receives N.
std::unique_ptr<ServerProcess> StartListeningServer(const std::string& binary, int& port,
                                                    const std::vector<std::string>& extraArgs = {});

}  // namespace support
