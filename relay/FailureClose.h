#pragma once

#include <exception>

class TCustomWinSocket;

// The server failed while it served this connection (a command that
// threw, memory that ran out): one line tells what and whose, and the
// connection closes with the cause; nothing goes further.
void CloseAfterFailure(TCustomWinSocket& socket, std::exception_ptr failure) noexcept;
