#pragma once

#include "ops/ShellOptions.h"

class TfmMain;

// Gives the form, before it opens, the settings of the command line and
// the config file, and sets the log's level.
void ApplySettings(TfmMain& form, const ShellOptions& settings, bool windowed);

// What SIGHUP does in either shell: reads the command line and its config
// file again, and the accounts file, and applies what can change while the
// server runs (the limits, the web origins, the log level, the accounts),
// or, when a file is bad, keeps every setting as it was. Either way one log
// line says what happened; settings that need a restart (the ports,
// headless) are named, not applied.
void ReloadSettings(TfmMain& form, ShellOptions& current, bool windowed);

// The level the log has unless a setting names one.
Log::Level DefaultLogLevel(bool windowed);
