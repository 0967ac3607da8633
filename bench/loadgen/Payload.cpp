/*
 * Writes and reads back the stamped text that carries a sender and a send time through a server,
 * so that a receiver can work out the delay.
 */
#include "Payload.h"

#include <charconv>

namespace {

template <typename Number>
bool ReadNumberAfter(std::string_view text, std::string_view key, Number& value) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return false;
  const char* begin = text.data() + at + key.size();
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  return error == std::errc() && end != begin;
}

}  // namespace

void AppendPayload(std::string& out, int from, std::int64_t sentNs, std::size_t size) {
  const std::size_t start = out.size();
  out += "From=";
  out += std::to_string(from);
  out += "\r\nTs=";
  out += std::to_string(sentNs);
  out += "\r\nBody=";
  // Counts the closing CR LF in advance. From 7, time 1000 and size 64 give 22 bytes so far, 24
  // with the line end, hence 40 of padding. A size below that adds none, and the message comes out
  // longer than asked.
  const std::size_t used = out.size() - start + 2;
  if (size > used) out.append(size - used, 'x');
  out += "\r\n";
}

bool ReadStamp(std::string_view message, Stamp& stamp) {
  return ReadNumberAfter(message, "From=", stamp.from) && ReadNumberAfter(message, "\nTs=", stamp.sentNs);
}
