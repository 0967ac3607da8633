#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// The head of one HTTP/1.x request: the request line and its fields. Every
// view points into the bytes given to Parse, which the caller keeps alive.
class THttpRequestHead {
 public:
  struct TField {
    std::string_view name;
    std::string_view value;
  };

  // A larger head is refused (431) rather than buffered.
  static constexpr std::size_t kMaxHeadBytes = 8192;

  // The size of the head through its blank line, or npos while the blank
  // line has not arrived. A bare LF counts as a line end. searchedBefore is
  // how many bytes an earlier call already searched; only the few bytes
  // before them are looked at again, so a head that trickles in is
  // searched about once.
  static std::size_t FindEnd(std::string_view bytes, std::size_t searchedBefore);

  // Takes a complete head, as FindEnd measured it; false when it is
  // malformed or over kMaxHeadBytes.
  bool Parse(std::string_view head);

  std::string_view Method() const { return method_; }
  // As sent, query included.
  std::string_view Target() const { return target_; }
  // The target without its query.
  std::string_view Path() const { return target_.substr(0, target_.find('?')); }
  std::string_view Version() const { return version_; }
  const std::vector<TField>& Fields() const { return fields_; }

  // The first field of that name, ignoring letter case.
  std::optional<std::string_view> Field(std::string_view name) const;
  std::size_t FieldCount(std::string_view name) const;
  // Whether the comma-separated lists in every field of that name hold the
  // token, ignoring letter case (as in "Connection: keep-alive, Upgrade").
  bool FieldHasToken(std::string_view name, std::string_view token) const;

 private:
  bool ParseRequestLine(std::string_view line);
  bool ParseFieldLine(std::string_view line);

  std::string_view method_;
  std::string_view target_;
  std::string_view version_;
  std::vector<TField> fields_;
};
