/*
 * Turns an exception caught while serving one connection into a log entry, then a close.
 */
#include "relay/FailureClose.h"

#include "base/Log.h"
#include "io/CustomWinSocket.h"
#include "loop/Application.h"

void CloseAfterFailure(TCustomWinSocket& socket, std::exception_ptr failure) noexcept {
  try {
    Log::Write(Log::Level::Error, "server error", [&] {
      return "failure serving " + socket.Peer().Text() + ", closed: " + Log::Quote(TApplication::MessageOf(failure));
    });
  } catch (...) {
    // Without the line, the close still matters.
  }
  // Has its own try because an exception leaving this noexcept function would call std::terminate.
  try {
    socket.Close(TCloseCause::ServerError);
  } catch (...) {
  }
}
