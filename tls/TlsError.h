#pragma once

#include <stdexcept>

// A certificate, key or trust store that cannot serve: the message names
// the file and what is wrong with it.
class ETlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
