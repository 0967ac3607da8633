/*
 * Builds the message texts of the socket layer's exceptions; the two factories return the
 * exception and leave the throwing to their caller.
 */
#include "io/SocketError.h"

#include <cstring>

// Code 104 from recv on Linux gives "Windows socket error: Connection reset by peer (104), on API
// 'recv'".
ESocketError ESocketError::FromErrno(int code, std::string_view api) {
  std::string message = "Windows socket error: ";
  message += std::strerror(code);
  message += " (" + std::to_string(code) + "), on API '";
  message += api;
  message += "'";
  return ESocketError(message);
}

ESocketError ESocketError::Asynchronous(int code) {
  return ESocketError("Asynchronous socket error " + std::to_string(code));
}

EListError::EListError(long long index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")") {}
