#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "loop/EventLoop.h"

// The application object: its title, its event loop and the reporting of
// failures that escape an event handler. The program goes on after a report.
class TApplication {
 public:
  // Shows one report: the caption (the application title) and the text.
  using Reporter = std::function<void(const std::string& caption, const std::string& text)>;

  explicit TApplication(std::string_view programPath);
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  const std::string& Title() const { return title_; }
  EventLoop& Loop() { return *loop_; }

  // Reports a failure with the period rule applied to its message. Without
  // a reporter of its own the report is a line of the log, at error.
  void HandleException(std::exception_ptr failure);
  void SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }

  // Runs the loop until Terminate.
  void Run() { loop_->Run(); }
  void Terminate() { loop_->Quit(); }

  // The program file's name without its directory, cut at its first period,
  // the first character kept and the rest lowercased.
  static std::string TitleFromPath(std::string_view programPath);
  // Appends a period when the message's last byte lies above the period in
  // byte order (a letter, a digit, a colon, any non-ASCII character).
  static std::string WithPeriod(std::string message);
  static std::string MessageOf(std::exception_ptr failure);
  // The text of the report for a failure that stops the program at start-up;
  // it names the program file without its directory.
  static std::string ApplicationErrorText(std::exception_ptr failure, std::string_view programPath);

 private:
  std::string title_;
  std::unique_ptr<EventLoop> loop_;
  Reporter reporter_;
};

inline constexpr const char* kApplicationErrorCaption = "Application Error";
