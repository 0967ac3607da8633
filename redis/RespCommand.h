#pragma once

#include <string>
#include <vector>

// A command in the Redis protocol, its arguments binary-safe: the name
// first ("SET", "key", "value"). std::invalid_argument for no arguments,
// which Redis would take for no command and answer with nothing.
std::string RespCommand(const std::vector<std::string>& args);
