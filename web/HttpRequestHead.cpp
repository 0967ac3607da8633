#include "web/HttpRequestHead.h"

#include <algorithm>

#include "text/AsciiCase.h"

namespace {

// tchar: what a method or a field name may be made of.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// An all-blank text gives an empty view at its end, still inside the head.
std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

std::size_t THttpRequestHead::FindEnd(std::string_view bytes, std::size_t searchedBefore) {
  // The blank line ends in LF LF or LF CR LF; the longest of the two may
  // have begun two bytes before what was searched.
  std::size_t at = std::min(searchedBefore, bytes.size());
  at = at >= 2 ? at - 2 : 0;
  while ((at = bytes.find('\n', at)) != std::string_view::npos) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    ++at;
  }
  return std::string_view::npos;
}

bool THttpRequestHead::Parse(std::string_view head) {
  method_ = target_ = version_ = {};
  fields_.clear();
  if (head.size() > kMaxHeadBytes) return false;

  bool first = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return !first && head.empty();
    if (!(first ? ParseRequestLine(line) : ParseFieldLine(line))) return false;
    first = false;
  }
  return false;
}

bool THttpRequestHead::ParseRequestLine(std::string_view line) {
  const std::size_t space1 = line.find(' ');
  if (space1 == std::string_view::npos) return false;
  const std::size_t space2 = line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = line.substr(space2 + 1);

  if (!IsToken(method)) return false;
  if (target.empty() || target[0] != '/') return false;
  if (std::any_of(target.begin(), target.end(), IsControl)) return false;
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') return false;
  method_ = method;
  target_ = target;
  version_ = version;
  return true;
}

bool THttpRequestHead::ParseFieldLine(std::string_view line) {
  // A line that continues the one before (obsolete folding) is refused, not
  // joined: a proxy in front may read it otherwise.
  if (line[0] == ' ' || line[0] == '\t') return false;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  // A name with a blank before its colon is refused for the same reason.
  if (!IsToken(name)) return false;
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && IsControl(c); })) return false;
  fields_.push_back({name, value});
  return true;
}

std::optional<std::string_view> THttpRequestHead::Field(std::string_view name) const {
  for (const TField& field : fields_) {
    if (EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::size_t THttpRequestHead::FieldCount(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(),
                       [&](const TField& field) { return EqualsIgnoringCase(field.name, name); });
}

bool THttpRequestHead::FieldHasToken(std::string_view name, std::string_view token) const {
  for (const TField& field : fields_) {
    if (!EqualsIgnoringCase(field.name, name)) continue;
    std::string_view list = field.value;
    while (true) {
      const std::size_t comma = list.find(',');
      if (EqualsIgnoringCase(TrimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}
