#pragma once

#include <exception>
#include <memory>
#include <string>

#include "ops/ShellOptions.h"

class TApplication;
class TClusterMembership;
class TfmMain;
class TQtFormWindow;
class TQtLoopBridge;
class SignalWatch;

// Runs the server with its window: start-up, the Qt loop until the window
// is closed (or SIGINT/SIGTERM closes it), then the shutdown; SIGHUP
// reloads the settings. Failures that escape a handler are shown in a stop
// box while the server keeps serving. A QApplication must exist for as long
// as the shell does.
class TWindowedShell {
 public:
  TWindowedShell(std::string programPath, ShellOptions options);
  ~TWindowedShell();

  // Start-up up to the shown window. A failure of FormCreate is shown before
  // the window appears, and the program runs on without listening. False
  // when the program cannot run (the "Application Error" box was shown).
  bool Start();
  // The loop, then the shutdown; returns the exit code.
  int Run();

  TApplication& Application() { return *application_; }
  TfmMain& Form() { return *form_; }
  TQtFormWindow& Window() { return *window_; }

 private:
  // Start-up and shutdown run outside the loop's dispatch, so their
  // failures are shown at once rather than posted.
  void ShowNow(std::exception_ptr failure);
  // What SIGINT and SIGTERM do: close the window, at any time.
  void Stop();
  void Shutdown();

  std::string programPath_;
  ShellOptions options_;
  std::unique_ptr<TApplication> application_;
  std::unique_ptr<SignalWatch> signals_;
  std::unique_ptr<TQtLoopBridge> bridge_;
  // Before the form, whose router uses it.
  std::unique_ptr<TClusterMembership> cluster_;
  std::unique_ptr<TfmMain> form_;
  // After the form, which it reloads: it goes first.
  std::unique_ptr<SignalWatch> hangUp_;
  std::unique_ptr<TQtFormWindow> window_;
  bool looping_ = false;
  bool stopped_ = false;
};

// Creates the QApplication and runs the shell; returns the exit code.
int RunWindowed(int argc, char** argv, const ShellOptions& options);
