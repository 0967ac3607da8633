/*
 * Builds metrics in the Prometheus text format by appending to text_. Family writes the HELP and
 * TYPE lines and keeps the name in family_, which Sample puts at the front of its line, so Family
 * must be called before the samples that belong to it.
 */
#include "ops/MetricsText.h"

#include <charconv>
#include <cmath>

namespace {

// In HELP text a backslash and a line feed are escaped; in a label value a
// double quote too.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quoted && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void TMetricsText::Family(std::string_view name, TType type, std::string_view help) {
  family_ = name;
  text_.append("# HELP ").append(name).append(" ");
  AppendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).append(type == TType::Counter ? " counter\n" : " gauge\n");
}

void TMetricsText::Name(TLabels labels) {
  text_ += family_;
  if (labels.size() == 0) return;
  text_ += '{';
  bool first = true;
  // Labels a with value 1 and b with value x"y come out as {a="1",b="x\"y"}.
  for (const auto& [name, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_.append(name).append("=\"");
    AppendEscaped(text_, value, true);
    text_ += '"';
  }
  text_ += '}';
}

void TMetricsText::Sample(std::uint64_t value, TLabels labels) {
  Name(labels);
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_.append(" ").append(digits, end).append("\n");
}

void TMetricsText::Sample(double value, TLabels labels) {
  Name(labels);
  text_ += ' ';
  // to_chars would write nan and inf, where the format spells NaN, +Inf and -Inf.
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same double.
    char digits[32];
    // The longest shortest form of a double takes 24 characters, so 32 are enough.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }
  text_ += '\n';
}
