/*
 * Runs a program with its output captured through pipes and follows it by polling. The constructor
 * forks and execs; from then on Running reaps the child without blocking, and ReadPipes moves what
 * the pipes hold into out_ and err_. The wait methods repeat one or both of these every 5 ms until
 * their condition or deadline. status_ changes once, when the child is reaped, and pid_ is not
 * signalled or waited for after that. StartListeningServer builds on this to find a port that the
 * server can bind.
 */
#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/Ports.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{5};

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter needs this architecture's AUDIT_ARCH value"
#endif

[[noreturn]] void Fail(const char* api) {
  throw std::runtime_error(std::string(api) + ": " + std::strerror(errno));
}

// Appends what the non-blocking pipe holds; closes it at its end.
void Drain(int& fd, std::string& into) {
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // End of file and unexpected errors both land here. The -1 makes later calls do nothing and
      // tells WaitForStandardError that no more text can come.
      close(fd);
      fd = -1;
    }
  }
}

// Inodes of the IPv4 TCP sockets listening on port, asked of the kernel's
// socket diagnostics (a busy test machine has too many sockets for a quick
// read of /proc/net/tcp).
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) Fail("socket NETLINK_SOCK_DIAG");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bit mask with one bit for each TCP state, so this asks for listening sockets
  // alone.
  query.request.idiag_states = 1u << TCP_LISTEN;
  query.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  if (send(fd, &query, sizeof query, 0) < 0) {
    close(fd);
    Fail("send sock_diag");
  }
  // The messages are read in place through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buffer[16384];
  // A dump can span several datagrams, each with several messages, so reading goes on until the
  // closing message. An error message or a failed recv also ends it, with the inodes found so far.
  for (bool done = false; !done;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Kept as decimal text, the form in which the links under /proc/<pid>/fd show an inode.
      if (ntohs(entry->id.idiag_sport) == port) inodes.insert(std::to_string(entry->idiag_inode));
    }
  }
  close(fd);
  return inodes;
}

// Looks through the process's open descriptors for one of the given sockets. A directory that
// cannot be opened, as when the process is gone, counts as holding none.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
  const std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dirName.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    char target[128];
    const std::string link = dirName + "/" + entry->d_name;
    // readlink does not terminate its result with NUL, so the name below is built from the
    // returned length.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string name(target, static_cast<std::size_t>(length));
    // For "socket:[12345]", 14 characters long, this skips the 8 of "socket:[" and takes 14 - 9 =
    // 5, which leaves out the closing bracket: "12345".
    if (name.starts_with("socket:[") && inodes.count(name.substr(8, name.size() - 9))) found = true;
  }
  closedir(dir);
  return found;
}

// A seccomp program that makes each refused call fail with its error and
// lets every other call through.
std::vector<sock_filter> RefusingFilter(const std::vector<ServerProcess::RefusedCall>& refused) {
  // Call numbers differ between architectures, so the architecture is checked first. A match jumps
  // over the next instruction to the load of the call number; a mismatch falls into the allow.
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const auto& call : refused) {
    // An equal number falls through to the error return that follows; any other skips that one
    // instruction to the next comparison or the final allow. One refused call thus gives 4 + 2 + 1
    // = 7 instructions.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 1));
    // The filter's return value carries the errno in its low 16 bits; the mask keeps a larger
    // value from spilling into the action bits.
    const auto error = static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA;
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// This process's environment with each overriding "NAME=value" entry in
// place of the variable of that name.
std::vector<std::string> WithOverrides(const std::vector<std::string>& overrides) {
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view name = nameOf(*entry);
    // An inherited variable is left out as soon as an override has its name, so an override
    // "TZ=UTC" does not end up beside the old TZ entry. Names are compared whole and with case.
    if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return nameOf(o) == name; }))
      result.emplace_back(*entry);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args)
    : ServerProcess(binary, args, Options{}) {}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             Options options) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> strings{binary};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into strings, which must not grow or be destroyed before the exec. The
  // same holds for environment and envp, and for filter and program.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = WithOverrides(options.environment);
  std::vector<char*> envp;
  for (auto& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<sock_filter> filter = RefusingFilter(options.refusedCalls);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0) Fail("pipe2");
  if (pipe2(err, O_CLOEXEC) < 0) {
    close(out[0]);
    close(out[1]);
    Fail("pipe2");
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // Copies made by dup2 do not inherit close-on-exec, so these three streams survive the exec
    // while the original descriptors close.
    dup2(devNull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close_range(3, ~0U, 0);
    // The signal mask and ignored signals are passed on through exec. Resetting them keeps the
    // test runner's settings from changing how the child reacts to SIGTERM, SIGINT or SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaction(s, &byDefault, nullptr);
    if (!options.refusedCalls.empty()) {
      // Without this flag the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(kSetupFailed);
      if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(kSetupFailed);
    }
    // Any filter is already in force here, so it applies to this execve too.
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // Saved at once, because the calls below may overwrite the errno of a failed fork.
  const int forkError = errno;
  // As long as the parent held a write end, reading the pipe would never report end of file, even
  // after the child had gone.
  close(out[1]);
  close(err[1]);
  if (devNull >= 0) close(devNull);
  outFd_ = out[0];
  errFd_ = err[0];
  // Drain relies on this: it reads until EAGAIN and would otherwise block on a quiet child.
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  if (pid_ < 0) {
    close(outFd_);
    close(errFd_);
    errno = forkError;
    Fail("fork");
  }
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie is left. The wait can block because SIGKILL cannot
    // be caught or ignored.
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ServerProcess::Signal(int signal) {
  // Running comes first because the kernel may give a reaped child's number to another process.
  if (Running()) kill(pid_, signal);
}

// An exit with 3 is stored as 3, an end by SIGTERM (15) as 128 + 15 = 143. Neither form can equal
// kStillRunning, which is -1.
void ServerProcess::Reap(int status) {
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Also collects the exit status. A child can be reaped only once, so the stored status answers
// every later call.
bool ServerProcess::Running() {
  if (status_ != kStillRunning) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
  return status_ == kStillRunning;
}

int ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The pipes are read meanwhile so that a chatty child never blocks on them.
  while (Running() && Clock::now() < deadline) {
    ReadPipes();
    std::this_thread::sleep_for(kPollStep);
  }
  // Picks up what the child wrote between the last read in the loop and its exit.
  ReadPipes();
  return status_;
}

void ServerProcess::ReadPipes() {
  Drain(outFd_, out_);
  Drain(errFd_, err_);
}

const std::string& ServerProcess::StandardOutput() {
  ReadPipes();
  return out_;
}

const std::string& ServerProcess::StandardError() {
  ReadPipes();
  return err_;
}

bool ServerProcess::WaitForStandardError(const std::function<bool(const std::string&)>& done,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    ReadPipes();
    if (done(err_)) return true;
    // Tested after done(), so text that arrives just before the pipe closes or the time runs out
    // still counts.
    if (errFd_ < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool ServerProcess::WaitForStandardErrorHolding(const std::string& text, std::chrono::milliseconds limit) {
  return WaitForStandardError([&text](const std::string& err) { return err.find(text) != std::string::npos; }, limit);
}

bool ServerProcess::WaitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    ReadPipes();
    if (!Running()) return false;
    // Comparing inodes ties the listener to this very child; a successful connect would prove only
    // that some process listens on the port.
    if (HoldsSocket(pid_, ListeningInodes(port))) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::unique_ptr<ServerProcess> StartListeningServer(const std::string& binary, int& port,
                                                    const std::vector<std::string>& extraArgs) {
  constexpr int kAttempts = 5;
  constexpr std::chrono::milliseconds kSlice{50};
  for (int attempt = 1;; ++attempt) {
    port = FindFreePort();
    // Quiet but for warnings, so that standard error tells a failure.
    std::vector<std::string> args{"--headless", "--log-level", "warn", "--port", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto server = std::make_unique<ServerProcess>(binary, args);
    // A server that cannot bind says so on standard error and runs on.
    const auto deadline = Clock::now() + kPatience;
    // Waits in 50 ms slices so that the first text on standard error ends the attempt, instead of
    // only the full patience.
    while (server->StandardError().empty() && server->Running() && Clock::now() < deadline) {
      if (server->WaitListening(port, kSlice)) return server;
    }
    const bool portTaken = server->StandardError().find("(98), on API 'bind'") != std::string::npos;
    // Only a taken port is worth another attempt, and the fifth failure is final. On a retry,
    // server goes out of scope first, which kills the old process before the next one starts.
    if (!portTaken || attempt == kAttempts)
      throw std::runtime_error("the server did not listen on port " + std::to_string(port) +
                               "; its standard error: " + server->StandardError());
  }
}

}  // namespace support
