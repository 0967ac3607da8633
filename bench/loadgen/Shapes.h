#pragma once

#include "Options.h"
#include "Report.h"

// Each workload shape runs against the server given in the options and
// returns its figures.
Report RunFanout(const Options& options);
Report RunDirect(const Options& options);
Report RunIdle(const Options& options);
Report RunLogins(const Options& options);
Report RunLoginsWithAccounts(const Options& options);
Report RunChurn(const Options& options);
Report RunWakeups(const Options& options);
Report RunWsFanout(const Options& options);
Report RunHandshakes(const Options& options);
