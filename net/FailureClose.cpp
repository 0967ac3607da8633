/*
 * Logs the failure that ended a connection's service, then closes that connection, letting neither
 * step throw.
 */
#include "net/FailureClose.h"

#include "platform/Application.h"
#include "platform/CustomWinSocket.h"
#include "platform/Log.h"

void CloseAfterFailure(TCustomWinSocket& socket, std::exception_ptr failure) noexcept {
  try {
    Log::Write(Log::Level::Error, "server error", [&] {
      return "failure serving " + socket.Peer().Text() + ", closed: " + Log::Quote(TApplication::MessageOf(failure));
    });
  } catch (...) {
    // Without the line, the close still matters.
  }
  try {
    // An exception escaping this noexcept function would end the process.
    socket.Close(TCloseCause::ServerError);
  } catch (...) {
  }
}
