#include "text/StringList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "text/AsciiCase.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kSeparator = '=';
constexpr std::string_view kLineEnd = "\r\n";

bool IsLineBreak(char c) { return c == kCR || c == kLF; }

// The first CR or LF in [p, end), or end. Eight bytes at a time are skipped
// while none of them is below 0x0E; a word that may hold a break (or a tab or
// another low control byte) is then looked at byte by byte.
const char* FindLineBreak(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // Nonzero exactly when some byte of word is below 0x0E.
      if (((word - kOnes * 0x0E) & ~word & kHighBits) != 0) break;
      p += 8;
    }
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      if (IsLineBreak(*p)) return p;
    }
    if (p == end) return end;
  }
}

// How many lines parsing text gives, so that the vector is sized once. text
// holds no NUL. Each lone CR, lone LF and CR LF ends one line; a last line
// without a break counts too.
std::size_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t breaks = IsLineBreak(text[0]) ? 1 : 0;
  // Summed in blocks small enough for a byte-wide sum, which the compiler
  // turns into vector code.
  for (std::size_t block = 1; block < text.size(); block += 255) {
    const std::size_t block_end = std::min(text.size(), block + 255);
    unsigned char sum = 0;
    for (std::size_t i = block; i < block_end; ++i) {
      sum += (s[i] == kCR) | ((s[i] == kLF) & (s[i - 1] != kCR));
    }
    breaks += sum;
  }
  return breaks + (IsLineBreak(text.back()) ? 0 : 1);
}

}  // namespace

void TStringList::AppendTextTo(std::string& out) const {
  const std::size_t size = out.size() + text_.size();
  // Grows geometrically, so that appending block after block to one buffer
  // stays linear.
  if (size > out.capacity()) out.reserve(std::max(size, 2 * out.capacity()));
  out.append(text_);
}

void TStringList::Wipe() {
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
  lines_.clear();
}

void TStringList::SetText(std::string_view text) {
  // Parsed into fresh storage, so that text may point into this block.
  std::string joined;
  std::vector<Line> lines;
  if (!text.empty()) {
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
      text = text.substr(0, static_cast<const char*>(nul) - text.data());
    }
    const std::size_t count = CountLines(text);
    lines.reserve(count);
    // Each line end becomes CR LF: at most one byte more per line, and two
    // for a last line without one.
    joined.resize(text.size() + count + 2);
    char* out = joined.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const char* const line_end = FindLineBreak(p, end);
      const auto length = static_cast<std::size_t>(line_end - p);
      lines.push_back({static_cast<std::size_t>(out - joined.data()), length});
      std::memcpy(out, p, length);
      out += length;
      *out++ = kCR;
      *out++ = kLF;
      if (line_end == end) break;
      p = line_end + 1;
      if (*line_end == kCR && p != end && *p == kLF) ++p;
    }
    joined.resize(static_cast<std::size_t>(out - joined.data()));
  }
  text_ = std::move(joined);
  lines_ = std::move(lines);
}

std::string_view TStringList::Strings(std::size_t index) const {
  const Line& line = lines_.at(index);
  return std::string_view(text_).substr(line.offset, line.length);
}

std::vector<std::string> TStringList::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) lines.emplace_back(Strings(i));
  return lines;
}

std::string_view TStringList::Values(std::string_view name) const {
  const std::optional<std::size_t> found = IndexOfName(name);
  if (!found) return {};
  return Strings(*found).substr(name.size() + 1);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  const std::optional<std::size_t> found = IndexOfName(name);
  if (value.empty()) {
    if (!found) return;
    const Line removed = lines_[*found];
    text_.erase(removed.offset, removed.length + kLineEnd.size());
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*found));
    for (std::size_t i = *found; i < lines_.size(); ++i) lines_[i].offset -= removed.length + kLineEnd.size();
    return;
  }
  // Built before the block changes, so that name and value may point into it.
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(1, kSeparator).append(value);
  if (found)
    ReplaceLine(*found, line);
  else
    Add(line);
}

int TStringList::Add(std::string_view text) {
  const std::less<const char*> before;
  if (!before(text.data(), text_.data()) && before(text.data(), text_.data() + text_.size()))
    return Add(std::string(text));  // a view into this block would move as it grows
  lines_.push_back({text_.size(), text.size()});
  text_.append(text).append(kLineEnd);
  return static_cast<int>(lines_.size() - 1);
}

void TStringList::ReplaceLine(std::size_t index, const std::string& line) {
  Line& target = lines_[index];
  text_.replace(target.offset, target.length, line);
  const std::ptrdiff_t shift =
      static_cast<std::ptrdiff_t>(line.size()) - static_cast<std::ptrdiff_t>(target.length);
  target.length = line.size();
  for (std::size_t i = index + 1; i < lines_.size(); ++i)
    lines_[i].offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(lines_[i].offset) + shift);
}

// A line's separator is its first '='. The code page is taken as single-byte:
// no '=' can be the trail byte of a double-byte character, so every '='
// counts. A line's name part thus matches name exactly when its first
// name.size() bytes equal name with A-Z folded and a '=' follows them; a name
// holding '=' matches no line, as a name part never holds one.
std::optional<std::size_t> TStringList::IndexOfName(std::string_view name) const {
  if (name.find(kSeparator) != std::string_view::npos) return std::nullopt;
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = Strings(i);
    if (line.size() > n && line[n] == kSeparator && EqualsIgnoringCase(line.substr(0, n), name)) return i;
  }
  return std::nullopt;
}
