#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// One RESP value as far as pub/sub needs it: its type byte, the text of a
// simple value or bulk string, and for an array or push the first elements
// that are not themselves aggregates (nested aggregates are skipped).
struct RespValue {
  char type = 0;
  std::string_view text;
  std::array<std::string_view, 4> items{};
  std::size_t count = 0;
};

enum class RespParse { Done, Incomplete, Malformed };

// Parses the value at the front of in; on Done, used tells its length.
RespParse ParseResp(std::string_view in, RespValue& value, std::size_t& used);

// Appends a command as an array of bulk strings.
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);
