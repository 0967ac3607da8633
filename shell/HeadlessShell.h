#pragma once

#include "ops/ShellOptions.h"

// Runs the server without a window: start-up, the loop until SIGINT or
// SIGTERM, then the shutdown; SIGHUP reloads the settings. Reports go to
// standard error. Returns the process's exit code.
int RunHeadless(const char* programPath, const ShellOptions& options);
