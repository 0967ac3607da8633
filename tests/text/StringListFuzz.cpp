// libFuzzer target for the text block: parsing, joining, lookup and
// assignment, checked against the literal rules. Any violation aborts.

#include "StringListReference.h"
#include "text/StringList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "text block property violated: %s\n", what);
  std::abort();
}

// Enough names to reach deep lines without making one input quadratic.
constexpr std::size_t kMaxNames = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TStringList list;
  list.SetText(input);
  reference::Lines expected = reference::Parse(input);
  Require(list.Lines() == expected, "parsing differs from the rules");
  for (const std::string& line : list.Lines()) {
    Require(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "a parsed line holds CR, LF or NUL");
  }

  const std::string text = list.Text();
  Require(text == reference::Join(expected), "joining differs from the rules");
  TStringList again;
  again.SetText(text);
  Require(again.Lines() == list.Lines(), "join then parse changed the lines");
  Require(again.Text() == text, "parse then join is not idempotent");

  // Names from the lines themselves, in their own case and upper-cased, so
  // that lookups hit as well as miss.
  std::string name;
  const std::size_t names = std::min(expected.size(), kMaxNames);
  for (std::size_t i = 0; i < names; ++i) {
    name = expected[i].substr(0, expected[i].find('='));
    Require(list.Values(name) == reference::Value(expected, name), "lookup differs from the rules");
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    Require(list.Values(name) == reference::Value(expected, name),
            "upper-cased lookup differs from the rules");
  }

  // The last name tried gets the input's last line as its value: empty
  // removes, anything else replaces or appends.
  const std::string value = expected.empty() ? std::string() : expected.back();
  list.SetValues(name, value);
  reference::SetValue(expected, name, value);
  Require(list.Lines() == expected, "assignment differs from the rules");
  return 0;
}
