// The load generator: one workload shape against one server, and one line
// of results on standard output.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "base/DescriptorLimit.h"
#include "Options.h"
#include "ProcWatch.h"
#include "Shapes.h"

namespace {

struct ShapeEntry {
  std::string_view name;
  Report (*run)(const Options&);
};

// Names are matched against options.base, so a tls- shape finds its plain entry; idle and ws-idle
// share RunIdle, which picks its codec from options.webSocket.
constexpr ShapeEntry kShapes[] = {
    {"fanout", RunFanout}, {"direct", RunDirect}, {"idle", RunIdle},
    {"logins", RunLogins}, {"churn", RunChurn},   {"wakeups", RunWakeups},
    {"ws-fanout", RunWsFanout}, {"ws-idle", RunIdle}, {"logins-with-accounts", RunLoginsWithAccounts},
    {"handshakes", RunHandshakes},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(UsageText(argv[0]).c_str(), stdout);
    return 0;
  }
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s\n%s", error.what(), UsageText(argv[0]).c_str());
    return 2;
  }
  // Without this, writing to a connection the server has closed could kill the whole process
  // instead of failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  if (!ProcWatch(options.pid).Alive()) {
    std::fprintf(stderr, "loadgen: no process %d\n", options.pid);
    return 1;
  }
  for (const ShapeEntry& shape : kShapes) {
    if (shape.name != options.base) continue;
    try {
      // Printed only once the shape has returned, so a run that throws leaves standard output
      // empty.
      std::printf("%s\n", shape.run(options).Line().c_str());
      // Exit status: 0 for a result, even one with complete=0, 1 for a failed run, 2 for bad
      // usage.
      return 0;
    } catch (const UsageError& error) {
      // UsageError derives from std::runtime_error, so this handler must stay ahead of the general
      // one or its status would become 1.
      std::fprintf(stderr, "%s\n", error.what());
      return 2;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "loadgen: %s\n", error.what());
      return 1;
    }
  }
  std::fprintf(stderr, "unknown shape: %s\n%s", options.shape.c_str(), UsageText(argv[0]).c_str());
  return 2;
}
