#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Writes metrics in the Prometheus text exposition format (0.0.4): each
// family's HELP and TYPE lines, then its samples, one a line.
class TMetricsText {
 public:
  enum class TType { Counter, Gauge };
  using TLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // The MIME type of what Take returns.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family; the samples that follow are its own. A counter's name
  // ends in _total.
  void Family(std::string_view name, TType type, std::string_view help);
  void Sample(std::uint64_t value, TLabels labels = {});
  void Sample(double value, TLabels labels = {});
  // The text written so far; the writer starts again empty.
  std::string Take() { return std::exchange(text_, std::string()); }

 private:
  void Name(TLabels labels);

  std::string text_;
  std::string family_;
};
