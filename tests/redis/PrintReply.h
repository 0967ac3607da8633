#pragma once

#include <ostream>

#include "redis/RespReply.h"

// Replies in test failures as Redis's own tools show them, not as bytes.
inline void PrintTo(const TRespReply& reply, std::ostream* os) { *os << reply.Describe(); }
