#pragma once

#include <string>

// Why path cannot be read as a file of settings, keys or accounts: the
// system's reason when it cannot be looked up or is a folder, "not a
// regular file" for a FIFO or a device, whose reading could block the loop
// or never end; empty when it is a regular file (a link is followed).
std::string WhyNotARegularFile(const std::string& path);
