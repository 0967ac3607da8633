/*
 * Reads RESP values from the front of a buffer and writes commands in the same format. A recursive
 * parser walks one value with a single position that moves only forward, and reports whether the
 * value is whole, cut short or broken. No state outlives a call: after Incomplete the caller comes
 * back with more bytes and the value is parsed again from its start. The texts handed out are
 * views into the input, so they last only as long as its bytes.
 */
#include "Resp.h"

#include <charconv>

namespace {

// Values nest only as deep as Redis's replies do; deeper input is refused
// rather than followed.
constexpr int kMaxDepth = 8;

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Parses one value of any type, calling itself through Aggregate for elements. The outermost
  // value has depth 0, so depth 8 is the last that is accepted.
  RespParse Value(RespValue* capture, int depth) {
    if (depth > kMaxDepth) return RespParse::Malformed;
    std::string_view line;
    if (const RespParse got = Line(line); got != RespParse::Done) return got;
    if (line.empty()) return RespParse::Malformed;
    const char type = line[0];
    line.remove_prefix(1);
    if (capture) capture->type = type;
    switch (type) {
      case '+': case '-': case ':': case '_': case ',': case '#': case '(':
        if (capture) capture->text = line;
        return RespParse::Done;
      case '$': case '=': case '!':
        return Bulk(line, capture);
      case '*': case '>': case '~': case '%': case '|':
        return Aggregate(type, line, capture, depth);
      default:
        return RespParse::Malformed;
    }
  }

  std::size_t Used() const { return pos_; }

 private:
  // Takes the text up to the next CR LF and moves past both. Without one, the position stays put
  // and more input is needed.
  RespParse Line(std::string_view& line) {
    const auto end = in_.find("\r\n", pos_);
    if (end == std::string_view::npos) return RespParse::Incomplete;
    line = in_.substr(pos_, end - pos_);
    pos_ = end + 2;
    return RespParse::Done;
  }

  static bool Length(std::string_view text, long long& length) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    return error == std::errc() && end == text.data() + text.size();
  }

  RespParse Bulk(std::string_view header, RespValue* capture) {
    long long length = 0;
    if (!Length(header, length)) return RespParse::Malformed;
    // Nothing follows the header in this case. The text stays empty, so a caller sees the same as
    // for an empty string.
    if (length < 0) return RespParse::Done;  // the null bulk string
    const auto size = static_cast<std::size_t>(length);
    // Waits for the data and its CR LF together. For "$5" and "hello" the position is 4 after the
    // header and 7 more bytes are needed, 11 in all.
    if (in_.size() - pos_ < size + 2) return RespParse::Incomplete;
    if (in_.substr(pos_ + size, 2) != "\r\n") return RespParse::Malformed;
    if (capture) capture->text = in_.substr(pos_, size);
    pos_ += size + 2;
    return RespParse::Done;
  }

  RespParse Aggregate(char type, std::string_view header, RespValue* capture, int depth) {
    long long count = 0;
    if (!Length(header, count)) return RespParse::Malformed;
    if (count < 0) return RespParse::Done;  // the null array
    if (type == '%' || type == '|') count *= 2;  // maps and attributes hold pairs
    for (long long i = 0; i < count; ++i) {
      RespValue element;
      // Any result but Done ends the whole value, so one incomplete element makes the outer array
      // incomplete.
      if (const RespParse got = Value(&element, depth + 1); got != RespParse::Done) return got;
      // Elements beyond the room in items are still parsed, as the position must pass them. A
      // nested aggregate takes a slot too, with an empty text.
      if (capture && capture->count < capture->items.size()) capture->items[capture->count++] = element.text;
    }
    return RespParse::Done;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

RespParse ParseResp(std::string_view in, RespValue& value, std::size_t& used) {
  value = RespValue{};
  Parser parser(in);
  const RespParse result = parser.Value(&value, 0);
  // Stays 0 unless a whole value was read, so a caller cannot skip part of one.
  used = result == RespParse::Done ? parser.Used() : 0;
  return result;
}

// Lengths count bytes, so an argument may itself hold CR LF. PING alone becomes "*1", "$4" and
// "PING", each ended by CR LF.
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}
