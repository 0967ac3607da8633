#pragma once

// Slow, literal versions of the text block's rules, one byte at a time, for
// checking the real block against them on generated and fuzzed input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

using Lines = std::vector<std::string>;

// A line ends at CR, LF or CR LF; the text ends at its end or at NUL.
inline Lines Parse(std::string_view text) {
  Lines lines;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (text.empty()) return lines;
  while (at(i) != '\0') {
    std::string line;
    while (at(i) != '\0' && at(i) != '\r' && at(i) != '\n') line += text[i++];
    lines.push_back(line);
    if (at(i) == '\r') ++i;
    if (at(i) == '\n') ++i;
  }
  return lines;
}

inline std::string Join(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[k]) != fold(b[k])) return false;
  }
  return true;
}

// Position of the first line whose part before its first '=' is name,
// ignoring the case of A-Z; lines.size() when there is none.
inline std::size_t Find(const Lines& lines, std::string_view name) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t sep = lines[i].find('=');
    if (sep == std::string::npos) continue;
    if (SameName(std::string_view(lines[i]).substr(0, sep), name)) return i;
  }
  return lines.size();
}

inline std::string Value(const Lines& lines, std::string_view name) {
  const std::size_t i = Find(lines, name);
  return i == lines.size() ? std::string() : lines[i].substr(lines[i].find('=') + 1);
}

inline void SetValue(Lines& lines, std::string_view name, std::string_view value) {
  const std::size_t i = Find(lines, name);
  if (value.empty()) {
    if (i != lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  const std::string line = std::string(name) + "=" + std::string(value);
  if (i == lines.size()) {
    lines.push_back(line);
  } else {
    lines[i] = line;
  }
}

}  // namespace reference
