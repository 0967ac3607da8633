#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Failures of the socket layer, with the messages that callers and users see.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // "Windows socket error: <text> (<code>), on API '<api>'" for an operating
  // system error code; the wording is the one clients and users know.
  static ESocketError FromErrno(int code, std::string_view api);
  // "Asynchronous socket error <code>" for a failure reported by a notice.
  static ESocketError Asynchronous(int code);
};

// An index outside a list: "List index out of bounds (<index>)".
class EListError : public std::out_of_range {
 public:
  explicit EListError(long long index);
};

inline constexpr const char* kCantCreateSocket = "Can't create new socket";
inline constexpr const char* kCantChangeWhileActive = "Can't change value while socket is active";
