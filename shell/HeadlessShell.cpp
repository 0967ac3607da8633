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
#include "shell/ClusterMembership.h"
#include "shell/ServerSettings.h"

namespace {

constexpr std::uint32_t kStatusIntervalMs = 10000;
constexpr std::uint32_t kJoinCheckMs = 50;

}  // namespace

int RunHeadless(const char* programPath, const ShellOptions& options) {
  ShellOptions settings = options;
  std::unique_ptr<TApplication> application;
  std::unique_ptr<SignalWatch> signals;
  std::unique_ptr<SignalWatch> hangUp;
  // Before the form, whose router uses it.
  std::unique_ptr<TClusterMembership> cluster;
  std::unique_ptr<TfmMain> fmMain;
  try {
    application = std::make_unique<TApplication>(programPath);
    signals = std::make_unique<SignalWatch>(application->Loop(), std::initializer_list<int>{SIGINT, SIGTERM},
                                            [&application](int) { application->Terminate(); });
    cluster = TClusterMembership::FromOptions(application->Loop(), settings);
    fmMain = std::make_unique<TfmMain>(*application, nullptr,
                                       cluster ? cluster->Routing() : TEasyServerSocket::RouterFactory{});
    fmMain->SetClusterMembership(cluster.get());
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
  // Ready once it listens and, with a cluster, once it has joined: until
  // then a service manager (and a load balancer, through /healthz) keeps
  // clients away. Until then the status says why not.
  bool ready = false;
  std::string told;
  const auto report = [&] {
    const std::string why = fmMain->NotReady();
    if (!why.empty()) {
      // Said once, not at every look.
      if (why != told)
        ServiceNotify::Status(why == "not listening" ? "not listening: the chat port could not be opened" : why);
      told = why;
      return;
    }
    if (ready) {
      ServiceNotify::Status(status());
      return;
    }
    ready = true;
    ServiceNotify::Ready(status());
  };
  report();
  LoopTimer statusTimer(application->Loop(), report);
  statusTimer.Start(kStatusIntervalMs, true);
  // Joining takes a few round trips to Redis: looked at often until then.
  LoopTimer joinWatch(application->Loop(), [&] {
    report();
    if (ready) joinWatch.Stop();
  });
  if (cluster) joinWatch.Start(kJoinCheckMs, true);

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
