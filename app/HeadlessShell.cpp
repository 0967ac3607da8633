/*
 * Runs the chat server without a window, from setup to exit status. Setup builds the application,
 * the signal watches and the form, and gives the form its settings; DoCreate then opens the
 * server, and Run holds the thread until termination. A failure in setup is printed and returns 1,
 * while one in DoCreate or DoDestroy goes to HandleException.
 */
#include "app/HeadlessShell.h"

#include <signal.h>

#include <cstdio>
#include <memory>

#include "app/SettingsReload.h"
#include "app/_fmMain.h"
#include "platform/Application.h"
#include "platform/SignalWatch.h"

int RunHeadless(const char* programPath, const ShellOptions& options) {
  ShellOptions settings = options;
  Log::SetLevel(settings.logLevel.value_or(DefaultLogLevel(false)));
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
    // Set before DoCreate, since the form opens its listeners there with the values it has by
    // then. Without a port option the form keeps its own 2001.
    fmMain->ServerSocket->SetLimits(settings.limits);
    fmMain->ServerSocket->SetBindAddresses(settings.bindAddresses);
    if (settings.port) fmMain->ServerSocket->SetPort(*settings.port);
    if (settings.webPort) fmMain->SetWebListener(*settings.webPort, settings.webOrigins);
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
  // The hang-up handler dereferences fmMain, so its watch goes before the form.
  hangUp.reset();
  fmMain.reset();
  signals.reset();
  return 0;
}
