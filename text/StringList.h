#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The message text block: an ordered list of byte-string lines, most of them
// name=value. Parsing ends a line at CR, LF or CR LF and the whole text at the
// first NUL byte; joining writes every line followed by CR LF. Names match
// with A-Z folded onto a-z; values are taken as they are. No content is ever
// rejected.
class TStringList {
 public:
  // Every line followed by CR LF; empty when there are no lines. The block
  // keeps its text joined, so reading it copies nothing.
  const std::string& Text() const { return text_; }
  // Appends what Text() returns to out, keeping what out already holds.
  void AppendTextTo(std::string& out) const;
  // Replaces all lines with the lines parsed from text.
  void SetText(std::string_view text);

  // The value part of the first line whose name part matches name, or empty
  // when no line matches. The view points into the block and stays valid
  // until the block next changes.
  std::string_view Values(std::string_view name) const;
  // A non-empty value replaces the first matching line, in place, by
  // name=value with the caller's letter case, or appends that line when none
  // matches. An empty value removes the first matching line, if any.
  void SetValues(std::string_view name, std::string_view value);

  // Appends text unchanged, line breaks included, as one new last line and
  // returns its position counted from 0.
  int Add(std::string_view text);

  // Zeroes every byte of the text and removes all lines: for a block that
  // held a secret (a login's password), which must not linger in freed
  // memory.
  void Wipe();

  std::size_t Count() const { return lines_.size(); }
  std::string_view Strings(std::size_t index) const;
  // A copy of every line, for inspection.
  std::vector<std::string> Lines() const;

 private:
  // A line lies in text_ at offset, followed there by CR LF.
  struct Line {
    std::size_t offset;
    std::size_t length;
  };

  std::optional<std::size_t> IndexOfName(std::string_view name) const;
  // Puts line in place of the line at index, moving the lines after it.
  void ReplaceLine(std::size_t index, const std::string& line);

  std::string text_;
  std::vector<Line> lines_;
};
