/*
 * Collects key and value pairs as text, in the order they are added, and joins them into one line;
 * shape and target come first because the constructor adds them.
 */
#include "Report.h"

#include <cstdio>

Report::Report(std::string_view shape, Target target) {
  Add("shape", shape);
  switch (target) {
    case Target::Ours:
      Add("target", "ours");
      break;
    case Target::Redis:
      Add("target", "redis");
      break;
    case Target::Peer:
      Add("target", "peer");
      break;
  }
}

Report& Report::Add(std::string_view key, std::int64_t value) {
  fields_.emplace_back(key, std::to_string(value));
  return *this;
}

Report& Report::Add(std::string_view key, double value) {
  char text[32];
  // Six significant digits: 0.1234567 becomes 0.123457, and 1234567 becomes 1.23457e+06.
  std::snprintf(text, sizeof text, "%.6g", value);
  fields_.emplace_back(key, text);
  return *this;
}

Report& Report::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(key, value);
  return *this;
}

std::string Report::Line() const {
  std::string line = "result";
  // Nothing is quoted, so a blank inside a value would read as the start of another field.
  for (const auto& [key, value] : fields_) line += " " + key + "=" + value;
  return line;
}
