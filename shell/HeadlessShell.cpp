#include "shell/HeadlessShell.h"

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/Log.h"
#include "loop/Application.h"
#include "loop/LoopTimer.h"
#include "loop/SignalWatch.h"
#include "ops/ServiceNotify.h"
#include "shell/_fmMain.h"
#include "shell/ServerSettings.h"

namespace {

constexpr std::uint32_t kStatusIntervalMs = 10000;

}  // namespace

int RunHeadless(const char* programPath, const ShellOptions& options) {
  ShellOptions settings = options;
  std::unique_ptr<TApplication> application;
  std::unique_ptr<SignalWatch> signals;
  std::unique_ptr<SignalWatch> hangUp;
  std::unique_ptr<TfmMain> fmMain;
  try {
    application = std::make_unique<TApplication>(programPath);
    signals = std::make_unique<SignalWatch>(application->Loop(), std::initializer_list<int>{SIGINT, SIGTERM},
                                            [&application](int) { application->Terminate(); });
    fmMain = std::make_unique<TfmMain>(*application);
    hangUp = std::make_unique<SignalWatch>(application->Loop(), std::initializer_list<int>{SIGHUP},
                                           [&](int) { ReloadSettings(*fmMain, settings, false); });
    ApplySettings(*fmMain, settings, false);
  } catch (...) {
    Log::Write(Log::Level::Error, "failure",
               std::string(kApplicationErrorCaption) + ": " +
                   TApplication::ApplicationErrorText(std::current_exception(), programPath));
    return 1;
  }

  // A server that cannot open runs on without listening.
  try {
    fmMain->DoCreate();
  } catch (...) {
    application->HandleException(std::current_exception());
  }
  // For systemd: up once it listens, and how many it serves as it runs.
  const auto status = [&fmMain] {
    return std::to_string(fmMain->ServerSocket->ClientCount()) + " connections, " +
           std::to_string(fmMain->ServerSocket->LoggedInCount()) + " users logged in";
  };
  if (fmMain->ServerSocket->Active())
    ServiceNotify::Ready(status());
  else
    ServiceNotify::Status("not listening: the chat port could not be opened");
  LoopTimer statusTimer(application->Loop(), [&status] { ServiceNotify::Status(status()); });
  statusTimer.Start(kStatusIntervalMs, true);

  application->Run();
  ServiceNotify::Stopping();
  statusTimer.Stop();

  try {
    fmMain->DoDestroy();
  } catch (...) {
    application->HandleException(std::current_exception());
  }
  hangUp.reset();
  fmMain.reset();
  signals.reset();
  return 0;
}
