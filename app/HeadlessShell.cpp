#include "app/HeadlessShell.h"

#include <signal.h>

#include <cstdio>
#include <memory>

#include "app/_fmMain.h"
#include "platform/Application.h"
#include "platform/SignalWatch.h"

int RunHeadless(const char* programPath, const ShellOptions& options) {
  std::unique_ptr<TApplication> application;
  std::unique_ptr<SignalWatch> signals;
  std::unique_ptr<TfmMain> fmMain;
  try {
    application = std::make_unique<TApplication>(programPath);
    signals = std::make_unique<SignalWatch>(application->Loop(), std::initializer_list<int>{SIGINT, SIGTERM},
                                            [&application](int) { application->Terminate(); });
    fmMain = std::make_unique<TfmMain>(*application);
    fmMain->ServerSocket->SetLimits(options.limits);
    if (options.port) fmMain->ServerSocket->SetPort(*options.port);
    if (options.webPort) fmMain->SetWebListener(*options.webPort, options.webOrigins);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", kApplicationErrorCaption,
                 TApplication::ApplicationErrorText(std::current_exception(), programPath).c_str());
    return 1;
  }

  // A server that cannot open runs on without listening.
  try {
    fmMain->DoCreate();
  } catch (...) {
    application->HandleException(std::current_exception());
  }

  application->Run();

  try {
    fmMain->DoDestroy();
  } catch (...) {
    application->HandleException(std::current_exception());
  }
  fmMain.reset();
  signals.reset();
  return 0;
}
