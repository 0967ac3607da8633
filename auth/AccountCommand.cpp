#include "auth/AccountCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/Accounts.h"
#include "auth/WipedString.h"
#include "base/Descriptor.h"
#include "base/StartupError.h"

namespace {

constexpr std::string_view kAdd = "--add-account";
constexpr std::string_view kRemove = "--remove-account";

// A failure the command reports itself, with the exit status it ends with.
class TFailure : public std::runtime_error {
 public:
  TFailure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// "subject: what: " and errno's text.
std::string Why(const std::string& subject, const char* what) {
  const int error = errno;
  return subject + ": " + what + ": " + std::strerror(error);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// --- The password --------------------------------------------------------

// The signals that would end or stop the process while the terminal does
// not echo: their handler gives the terminal its settings back first.
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

int gTerminal = -1;
termios gEchoing;
termios gQuiet;

extern "C" void OnTerminalSignal(int signal) {
  const int error = errno;
  tcsetattr(gTerminal, TCSAFLUSH, &gEchoing);
  // The signal again, with its default action, now: the process ends, or
  // stops and comes back here once continued.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  struct sigaction mine {};
  sigaction(signal, &byDefault, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  sigaction(signal, &mine, nullptr);
  tcsetattr(gTerminal, TCSAFLUSH, &gQuiet);
  errno = error;
}

// Turns the terminal's echo off for its lifetime, and back on even when a
// signal ends the process.
class TEchoOff {
 public:
  explicit TEchoOff(int terminal) : terminal_(terminal) {
    if (tcgetattr(terminal, &echoing_) != 0) throw TFailure(EX_IOERR, Why("the terminal", "cannot read its settings"));
    termios quiet = echoing_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    gTerminal = terminal;
    gEchoing = echoing_;
    gQuiet = quiet;
    struct sigaction handler {};
    handler.sa_handler = OnTerminalSignal;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i) {
      sigaction(kTerminalSignals[i], nullptr, &previous_[i]);
      // A signal ignored (as under nohup) stays so.
      if (previous_[i].sa_handler != SIG_IGN) sigaction(kTerminalSignals[i], &handler, nullptr);
    }
    if (tcsetattr(terminal, TCSAFLUSH, &quiet) != 0) {
      const std::string why = Why("the terminal", "cannot turn its echo off");
      RestoreHandlers();
      throw TFailure(EX_IOERR, why);
    }
  }
  ~TEchoOff() {
    tcsetattr(terminal_, TCSAFLUSH, &echoing_);
    RestoreHandlers();
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

 private:
  void RestoreHandlers() {
    for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i)
      sigaction(kTerminalSignals[i], &previous_[i], nullptr);
    gTerminal = -1;
  }

  int terminal_;
  termios echoing_{};
  struct sigaction previous_[std::size(kTerminalSignals)]{};
};

// One line from fd, without its newline, up to the end of the input.
TWipedString ReadLine(int fd) {
  TWipedString line;
  if (!ReadWiped(fd, line, true)) throw TFailure(EX_IOERR, Why("the password", "cannot read it"));
  return line;
}

// The terminal that standard input is, opened again for reading and
// writing, so that the prompts reach it whatever standard output and error
// are; -1 when it cannot be, and standard input serves.
TDescriptor OpenTerminal() {
  char name[256];
  if (ttyname_r(STDIN_FILENO, name, sizeof name) != 0) return TDescriptor(-1);
  return TDescriptor(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
}

TWipedString AskPassword() {
  if (!isatty(STDIN_FILENO)) {
    TWipedString password = ReadLine(STDIN_FILENO);
    if (password.Empty()) throw TFailure(EX_DATAERR, "empty password; nothing changed");
    return password;
  }
  const TDescriptor opened = OpenTerminal();
  const int terminal = opened.Get() >= 0 ? opened.Get() : STDIN_FILENO;
  const TEchoOff quiet(terminal);
  const auto ask = [terminal](std::string_view prompt) {
    WriteAll(terminal, prompt);
    TWipedString answer = ReadLine(terminal);
    // The newline typed was not echoed either.
    WriteAll(terminal, "\n");
    return answer;
  };
  TWipedString password = ask("Password: ");
  if (password.Empty()) throw TFailure(EX_DATAERR, "empty password; nothing changed");
  const TWipedString again = ask("Password again: ");
  if (again.Size() != password.Size() || sodium_memcmp(again.Str().data(), password.Str().data(), password.Size()) != 0)
    throw TFailure(EX_DATAERR, "the passwords differ; nothing changed");
  return password;
}

// --- The file --------------------------------------------------------------

// The accounts file as it stands: its text, and the mode and owner that
// the new one keeps.
struct TOldFile {
  bool exists = false;
  mode_t mode = 0600;
  uid_t owner = 0;
  gid_t group = 0;
  TWipedString text;
};

TOldFile ReadOld(const std::string& path, bool mayBeMissing) {
  TOldFile old;
  // Not blocked by a FIFO without a writer: it is refused below.
  const TDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT && mayBeMissing) return old;
    throw ConfigError(Why(path, "cannot read"));
  }
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) throw ConfigError(Why(path, "cannot read"));
  if (!S_ISREG(status.st_mode)) throw ConfigError(path + ": not a regular file");
  if (!ReadWiped(file.Get(), old.text, false)) throw ConfigError(Why(path, "cannot read"));
  old.exists = true;
  old.mode = status.st_mode & 07777;
  old.owner = status.st_uid;
  old.group = status.st_gid;
  return old;
}

// text with its line `number` (from 1) replaced by entry, or taken out when
// entry is empty; number 0 adds entry as a line of its own at the end.
// Every other byte stays as it was.
TWipedString Edit(std::string_view text, std::size_t number, std::string_view entry) {
  TWipedString edited;
  if (number == 0) {
    // A file of CRLF lines gets one more.
    const std::size_t newline = text.find('\n');
    const std::string_view ending =
        newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
    edited.Append(text);
    if (!text.empty() && text.back() != '\n') edited.Append(ending);
    edited.Append(entry);
    edited.Append(ending);
    return edited;
  }
  std::size_t begin = 0;
  for (std::size_t line = 1; line < number; ++line) begin = text.find('\n', begin) + 1;
  const std::size_t newline = text.find('\n', begin);
  const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
  edited.Append(text.substr(0, begin));
  if (!entry.empty()) {
    edited.Append(entry);
    const std::string_view old = text.substr(begin, end - begin);
    if (old.ends_with("\r\n"))
      edited.Append("\r\n");
    else if (old.ends_with('\n'))
      edited.Append("\n");
  }
  edited.Append(text.substr(end));
  return edited;
}

// The folder that holds path, to sync once the new file is in it.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside path (.NAME.XXXXXX in its folder, so that a rename can
// put it in path's place), removed again unless it took that place.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(const std::string& path) : path_(Template(path)), file_(mkostemp(path_.data(), O_CLOEXEC)) {}
  ~TTemporaryFile() {
    if (made_ && !placed_) unlink(path_.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  bool Made() const { return made_; }
  int Fd() const { return file_.Get(); }
  bool Close() { return file_.Close(); }
  bool PlaceAt(const std::string& path) {
    placed_ = rename(path_.c_str(), path.c_str()) == 0;
    return placed_;
  }

 private:
  static std::string Template(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name) + "." + path.substr(name) + ".XXXXXX";
  }

  std::string path_;
  TDescriptor file_;
  bool made_ = file_.Get() >= 0;
  bool placed_ = false;
};

// Holds back the signals that would end the process while the new file is
// being made, so that none leaves the temporary file behind; they arrive
// once it is in place or gone.
class TSignalsHeld {
 public:
  TSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~TSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TSignalsHeld(const TSignalsHeld&) = delete;
  TSignalsHeld& operator=(const TSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Puts text in path's place at once: a whole new file, synced, renamed over
// the old one, and the folder synced; on a failure the old file stays.
void Replace(const std::string& path, const TOldFile& old, std::string_view text) {
  // Past a file size limit a write fails with EFBIG instead of the signal
  // killing the process, so that the temporary file goes and the failure
  // is told.
  signal(SIGXFSZ, SIG_IGN);
  const TSignalsHeld held;
  TTemporaryFile temporary(path);
  if (!temporary.Made()) throw TFailure(EX_CANTCREAT, Why(path, "cannot create a temporary file beside it"));
  // Owner and mode first: no byte of a hash is ever readable to those that
  // the old file kept out.
  if (old.exists && (old.owner != geteuid() || old.group != getegid()) &&
      fchown(temporary.Fd(), old.owner, old.group) != 0)
    throw TFailure(EX_CANTCREAT, Why(path, "cannot give the new file the owner of the old one"));
  if (fchmod(temporary.Fd(), old.mode) != 0) throw TFailure(EX_CANTCREAT, Why(path, "cannot set the new file's mode"));
  if (!WriteAll(temporary.Fd(), text) || fsync(temporary.Fd()) != 0)
    throw TFailure(EX_IOERR, Why(path, "cannot write"));
  if (!temporary.Close()) throw TFailure(EX_IOERR, Why(path, "cannot write"));
  if (!temporary.PlaceAt(path)) throw TFailure(EX_IOERR, Why(path, "cannot replace it"));
  const TDescriptor folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0 || fsync(folder.Get()) != 0)
    throw TFailure(EX_IOERR, Why(path, "replaced, but its folder cannot be synced"));
}

// --- The commands ----------------------------------------------------------

// The file that path names: through a symbolic link, so that the link
// stays and its target is replaced.
std::string Resolved(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> target(realpath(path.c_str(), nullptr), &std::free);
  return target ? std::string(target.get()) : path;
}

// A user ID whose line reads back as it: valid, and without a colon (the
// line splits at the first), a leading space (trimmed off) or a leading #
// (a comment).
bool FileCanHold(std::string_view userID) {
  return IsValidUserID(userID) && userID.find(':') == std::string_view::npos && userID.front() != ' ' &&
         userID.front() != '#';
}

void Say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

// The accounts of the file as it stands; a weak hash of another tool's is
// kept as it is, and told of, so that its user can be given a new one.
TAccounts ParseOld(const TOldFile& old, const std::string& path, const char* program) {
  TAccounts accounts = TAccounts::Parse(old.text.View(), path);
  for (const std::string& warning : accounts.Warnings()) std::fprintf(stderr, "%s: %s\n", program, warning.c_str());
  return accounts;
}

int Run(int argc, const char* const* argv) {
  const std::string verb = argv[1];
  if (argc != 4 || argv[2][0] == '\0') throw UsageError(verb + " takes FILE and USERID");
  const std::string path = argv[2];
  const std::string userID = argv[3];
  if (!FileCanHold(userID))
    throw UsageError(
        "invalid user ID: it must not be empty, hold a control character or ':', or begin with a "
        "space or '#'");

  if (verb == kRemove) {
    const TOldFile old = ReadOld(path, false);
    const std::size_t line = ParseOld(old, path, argv[0]).LineOf(userID);
    if (line == 0) throw TFailure(EX_NOUSER, path + ": no such user: " + userID);
    Replace(Resolved(path), old, Edit(old.text.View(), line, {}).View());
    Say("removed " + userID + " from " + path);
    return EX_OK;
  }

  // The file is checked before the password is asked for.
  const TOldFile old = ReadOld(path, true);
  const std::size_t line = ParseOld(old, path, argv[0]).LineOf(userID);
  TWipedString entry(userID);
  entry.Append(":");
  {
    const TWipedString password = AskPassword();
    std::string hash;
    try {
      hash = HashPassword(password.View());
    } catch (const std::runtime_error& error) {
      throw TFailure(EX_OSERR, error.what());
    }
    entry.Append(hash);
    Wipe(hash);
  }
  Replace(Resolved(path), old, Edit(old.text.View(), line, entry.View()).View());
  Say(line ? "replaced the password of " + userID + " in " + path : "added " + userID + " to " + path);
  return EX_OK;
}

}  // namespace

bool IsAccountCommand(int argc, const char* const* argv) {
  return argc >= 2 && (argv[1] == kAdd || argv[1] == kRemove);
}

int RunAccountCommand(int argc, const char* const* argv) {
  try {
    return Run(argc, argv);
  } catch (const TFailure& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return failure.Status();
  }
}
