#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Codec.h"

// One line of results, `result shape=... target=... key=value ...`, easy to
// read for people and for the script that collects them.
class Report {
 public:
  Report(std::string_view shape, Target target);

  Report& Add(std::string_view key, std::int64_t value);
  Report& Add(std::string_view key, double value);
  Report& Add(std::string_view key, std::string_view value);
  Report& Add(std::string_view key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
  Report& Add(std::string_view key, std::uint64_t value) { return Add(key, static_cast<std::int64_t>(value)); }
  Report& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }

  std::string Line() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};
