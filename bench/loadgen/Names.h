#pragma once

#include <string>

// A user or channel name: a letter for the shape and the client's number.
inline std::string NameOf(char prefix, int index) {
  std::string name(1, prefix);
  name += std::to_string(index);
  return name;
}
