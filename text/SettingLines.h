#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text without the blanks (space, tab, CR) around it.
inline std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Hands on each line of a file of settings or accounts that says
// something, trimmed of its blanks, with its number: blank lines and lines
// starting with # say nothing. where is "SOURCE:NUMBER: ", for an error.
template <typename Handle>
void ForEachSettingLine(std::string_view text, const std::string& source, Handle&& handle) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = TrimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    handle(line, number, source + ":" + std::to_string(number) + ": ");
  }
}
