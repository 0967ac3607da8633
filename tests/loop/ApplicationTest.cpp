/*
 * Checks how a TApplication names itself and words failures, from pure text rules up to the
 * finished report. The two parameterised suites pin the static helpers that derive a title from a
 * program path and close a message with a period. The later tests see those rules combined: an
 * exception leaves a loop handler or is passed to HandleException, and comes out as title plus
 * message, through a reporter or on standard error. For the latter, standard error is redirected
 * into a temporary file and must be put back before that file is read.
 */
#include "loop/Application.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "tests/support/FakeTick.h"
#include "tests/support/LoopDriver.h"

namespace {

struct TitleCase {
  const char* name;
  const char* path;
  const char* title;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name, not the
// raw bytes of the struct, when a case fails.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class ApplicationTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(ApplicationTitle, ComesFromTheProgramFileName) {
  EXPECT_EQ(TApplication::TitleFromPath(GetParam().path), GetParam().title);
  // The constructor has to apply the same rule as the static helper, so both are held to one
  // expected title.
  EXPECT_EQ(TApplication(GetParam().path).Title(), GetParam().title);
}

// The directory goes first, then everything from the first period, and the characters after the
// first are lowered. "/opt.d/RELAY" becomes "RELAY" and then "Relay"; cutting at the period before
// dropping the directory would leave "/opt". The first character is never raised, so "server"
// stays as it is.
INSTANTIATE_TEST_SUITE_P(Cases, ApplicationTitle,
                         testing::Values(TitleCase{"UpperCaseWithExtension", "SERVER.EXE", "Server"},
                                         TitleCase{"CutAtFirstPeriod", "chat.server.exe", "chat"},
                                         TitleCase{"DirectoryDropped", "/a/b/Server", "Server"},
                                         TitleCase{"PeriodInDirectory", "/opt.d/RELAY", "Relay"},
                                         TitleCase{"FirstCharacterKept", "/x/server", "server"},
                                         TitleCase{"MixedCase", "cHaTsErVeR.bin", "chatserver"},
                                         TitleCase{"DigitsAndSigns", "SRV-2_X", "Srv-2_x"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PeriodCase {
  const char* name;
  std::string message;
  std::string reported;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class PeriodRule : public testing::TestWithParam<PeriodCase> {};

// The last byte decides, by its value against the period's 0x2E: a slash (0x2F) gets a period, a
// hyphen (0x2D) does not. Bytes from 0x80 up count as above it, which a comparison of signed chars
// would get wrong. An empty message stays empty.
TEST_P(PeriodRule, AppendsAPeriodOnlyAfterCharactersAboveIt) {
  EXPECT_EQ(TApplication::WithPeriod(GetParam().message), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodRule,
    testing::Values(PeriodCase{"Letter", "failed", "failed."},
                    PeriodCase{"Digit", "error 104", "error 104."},
                    PeriodCase{"QuestionMark", "why?", "why?."},
                    PeriodCase{"Colon", "reason:", "reason:."},
                    PeriodCase{"Slash", "a/", "a/."},
                    PeriodCase{"NonAscii", "\xec\xb1\x84\xed\x8c\x85", "\xec\xb1\x84\xed\x8c\x85."},
                    PeriodCase{"Period", "done.", "done."},
                    PeriodCase{"ClosingParenthesis", "(98)", "(98)"},
                    PeriodCase{"Quote", "on API 'bind'", "on API 'bind'"},
                    PeriodCase{"DoubleQuote", "\"x\"", "\"x\""},
                    PeriodCase{"ExclamationMark", "stop!", "stop!"},
                    PeriodCase{"Comma", "a,", "a,"},
                    PeriodCase{"Hyphen", "a-", "a-"},
                    PeriodCase{"Blank", "a ", "a "},
                    PeriodCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure that escapes a handler of the application's loop is reported
// under the application title, with the period rule applied.
TEST(ApplicationTest, ReportsHandlerFailuresUnderItsTitle) {
  TApplication application("/usr/bin/RELAY.EXE");
  std::vector<std::string> reports;
  application.SetReporter(
      [&](const std::string& caption, const std::string& text) { reports.push_back(caption + "|" + text); });

  // The initial count of 1 makes the descriptor readable at once, so the handler needs no separate
  // trigger.
  const int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The inner block destroys the watch before the descriptor is closed, so the loop never holds
    // a watch on a closed number.
    WatchHandle watch = application.Loop().Watch(fd, EPOLLIN, [&](std::uint32_t) {
      std::uint64_t value;
      // Reading sets the counter back to zero; otherwise the descriptor would stay readable and
      // could bring a second report.
      [[maybe_unused]] const auto ignored = read(fd, &value, sizeof value);
      throw std::runtime_error("Connection lost");
    });
    ASSERT_TRUE(support::PumpUntil(application.Loop(), [&] { return !reports.empty(); }));
  }
  close(fd);
  EXPECT_EQ(reports, std::vector<std::string>{"Relay|Connection lost."});
}

// What the process writes on standard error while it lives, in a file.
class StandardErrorCapture {
 public:
  // The original descriptor is duplicated before dup2 replaces it. The flush between them sends
  // text already buffered to its old destination and keeps it out of the capture.
  StandardErrorCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    Restore();
    std::fclose(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Puts standard error back; the lines written meanwhile.
  std::vector<std::string> Lines() {
    // Restoring flushes the last output into the file, so it has to come before the rewind: the
    // duplicated descriptor shares the file's offset, and a later write would land at the start.
    Restore();
    std::vector<std::string> lines;
    std::rewind(file_);
    char buffer[4096];
    std::string text;
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, got);
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

 private:
  void Restore() {
    // A saved_ of -1 marks the work as done, so the destructor can call this again after Lines().
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

// Without a window, failures go to standard error as lines of the log: a
// failure that comes back for every client writes a few lines a second,
// and the next line tells how many were held back.
TEST(ApplicationTest, AFloodOfFailuresOnStandardErrorIsRateLimited) {
  support::FakeTick tick(5000);
  Log::SetSink(nullptr);
  Log::SetJournal(false);
  TApplication application("Server");
  std::vector<std::string> lines;
  {
    StandardErrorCapture capture;
    for (int i = 0; i < 1000; ++i)
      application.HandleException(std::make_exception_ptr(std::runtime_error("Connection lost")));
    // Moving the clock on lets one more line through, and that line carries the count. If kBurst
    // were 5, the loop would write 5 lines and hold back 995, making 6 lines in all.
    tick.Advance(1000);
    application.HandleException(std::make_exception_ptr(std::runtime_error("Connection lost")));
    lines = capture.Lines();
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(Log::kBurst) + 1) << testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "error: Server: Connection lost.");
  EXPECT_EQ(lines.back(),
            "error: Server: Connection lost. (" + std::to_string(1000 - Log::kBurst) + " more like it not logged)");
}

TEST(ApplicationTest, StartUpFailureTextNamesClassModuleAndMessage) {
  const auto failure = std::make_exception_ptr(std::runtime_error("no sockets"));
  const std::string text = TApplication::ApplicationErrorText(failure, "Server");
  EXPECT_NE(text.find("std::runtime_error"), std::string::npos) << text;
  EXPECT_NE(text.find("Server"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("no sockets.")) << text;

  // A message that already ends in a period must not gain another: "period.." would fail this
  // suffix check.
  const auto ending = std::make_exception_ptr(std::runtime_error("ends in a period."));
  EXPECT_TRUE(TApplication::ApplicationErrorText(ending, "Server").ends_with("in a period."))
      << "no second period";
}

}  // namespace
