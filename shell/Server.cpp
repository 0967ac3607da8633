// The program entry: reads the command line, prepares the process, and runs
// the server with its window or headless.
#include <signal.h>

#include <cstdio>

#include "auth/AccountCommand.h"
#include "ops/ShellOptions.h"
#include "shell/HeadlessShell.h"
#if RELAY_WINDOW
#include "shell/WindowedShell.h"
#endif
#include "base/DescriptorLimit.h"
#include "loop/SignalWatch.h"

int main(int argc, char** argv) {
  ShellOptions options;
  try {
    if (IsAccountCommand(argc, argv)) return RunAccountCommand(argc, argv);
    options = ParseShellOptions(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", argv[0], error.what(), argv[0]);
    return kUsageExitCode;
  } catch (const ConfigError& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return kConfigExitCode;
  }
  if (options.help) {
    std::fputs(UsageText(argv[0], RELAY_WINDOW).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(VersionText(argv[0]).c_str(), stdout);
    return 0;
  }

  // A peer that vanishes must never end the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Before any thread starts, so that every thread inherits the mask and the
  // stop signals reach the process only through the shells' SignalWatch.
  BlockSignals({SIGINT, SIGTERM, SIGHUP});
#if RELAY_WINDOW
  if (options.headless || NoDisplay()) return RunHeadless(argv[0], options);
  return RunWindowed(argc, argv, options);
#else
  // Built without the window: headless wherever it runs.
  return RunHeadless(argv[0], options);
#endif
}
