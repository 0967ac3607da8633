#pragma once

#include <stdexcept>

// A command line that cannot be followed: exit 64, as sysexits has it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A config file that cannot be read or holds a bad line, named with its
// line: exit 78.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int kUsageExitCode = 64;
constexpr int kConfigExitCode = 78;
