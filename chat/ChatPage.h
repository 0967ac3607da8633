#pragma once

#include <vector>

#include "web/WebSite.h"

// The browser client, app/page/ compiled into the program: the page at "/",
// its script and its style sheet. The bodies live as long as the program.
std::vector<TWebResource> ChatPageResources();
