// libFuzzer target for the accounts file's parser. Any violated property
// aborts.
//
// Every input either parses, and then every account line it holds is found
// under its user ID with its hash, or is refused with a ConfigError naming
// one of its lines; nothing else escapes, and the message of a refusal
// never holds a hash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/Accounts.h"
#include "ops/ShellOptions.h"
#include "text/SettingLines.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

struct TLine {
  std::size_t number;
  std::string_view text;
};

std::vector<TLine> SayingLines(std::string_view text) {
  std::vector<TLine> lines;
  ForEachSettingLine(text, "accounts", [&lines](std::string_view line, std::size_t number, const std::string&) {
    lines.push_back({number, line});
  });
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<TLine> lines = SayingLines(text);
  try {
    const TAccounts accounts = TAccounts::Parse(text, "accounts");
    Require(accounts.Size() == lines.size(), "an account for every line that says something");
    for (const TLine& line : lines) {
      const std::size_t colon = line.text.find(':');
      Require(colon != std::string_view::npos, "an accepted line without a colon");
      const std::string* hash = accounts.Find(line.text.substr(0, colon));
      Require(hash && *hash == line.text.substr(colon + 1), "an accepted line's hash not found as given");
      Require(accounts.LineOf(line.text.substr(0, colon)) == line.number, "an account on another line");
    }
  } catch (const ConfigError& error) {
    const std::string_view message = error.what();
    Require(message.starts_with("accounts:"), "an error that does not name the file");
    const std::size_t number = std::strtoul(std::string(message.substr(9)).c_str(), nullptr, 10);
    const TLine* named = nullptr;
    for (const TLine& line : lines)
      if (line.number == number) named = &line;
    Require(named != nullptr, "an error naming a line that says nothing");
    // Every hash starts with '$', and no message has one of its own; only
    // a duplicate's names its user ID, which may hold anything.
    if (message.find("duplicate user ID: ") == std::string_view::npos)
      Require(message.find('$') == std::string_view::npos, "a hash in an error");
  }
  return 0;
}
