#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The message that every shape sends, the same bytes to both servers: who
// sent it, when (monotonic nanoseconds), and padding up to the size asked
// for. Lines end with CR LF, as our server writes them back.
void AppendPayload(std::string& out, int from, std::int64_t sentNs, std::size_t size);

struct Stamp {
  int from = -1;
  std::int64_t sentNs = 0;
};

// Finds the sender and the send time in a received message.
bool ReadStamp(std::string_view message, Stamp& stamp);
