#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

// The value of one series in a metrics text, named as it is written there
// (`chat_relay_polls_total`, `chat_relay_connections{listener="chat",...}`);
// nothing when the series is missing.
inline std::optional<double> MetricsValue(const std::string& text, std::string_view series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}
