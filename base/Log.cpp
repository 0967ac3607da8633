#include "base/Log.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/Tick.h"

namespace Log {
namespace {

struct State {
  Level level = Level::Info;
  bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::function<void(std::string_view)> sink;
  // Per kind of event: the second it is counted in, the lines written in
  // it, and those held back since the last one written.
  struct Share {
    std::uint32_t second = 0;
    int written = 0;
    std::uint64_t suppressed = 0;
  };
  std::map<std::string, Share, std::less<>> shares;
};

State& Current() {
  static State state;
  return state;
}

int Priority(Level level) {
  switch (level) {
    case Level::Error:
      return 3;
    case Level::Warn:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
      return 7;
  }
  return 6;
}

}  // namespace

void SetLevel(Level level) { Current().level = level; }
Level CurrentLevel() { return Current().level; }
bool Enabled(Level level) { return level <= Current().level; }

bool ParseLevel(std::string_view text, Level& level) {
  for (Level candidate : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
    if (text == LevelName(candidate)) {
      level = candidate;
      return true;
    }
  }
  return false;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "info";
}

namespace {

// The length of the UTF-8 sequence text starts with, or 0 when it starts
// none: a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, or a sequence cut short.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte, which alone rules out the forms above.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// Appends text with every byte that a line of the log must not carry
// written as \xNN: control bytes (C1 controls included), bytes outside
// UTF-8, which the journal would keep as binary, and backslashes when
// asked, so that a quoted text reads back unambiguously.
void AppendEscaped(std::string& line, std::string_view text, bool backslashes) {
  static const char kHex[] = "0123456789abcdef";
  const auto escape = [&](unsigned char byte) {
    line += "\\x";
    line += kHex[byte >> 4];
    line += kHex[byte & 0xF];
  };
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const std::size_t length = Utf8Length(text);
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    const bool control = byte < 0x20 || byte == 0x7F || c1;
    if (length == 0 || control || (backslashes && byte == '\\')) {
      // A C1 control goes as both its bytes; anything else one at a time.
      const std::size_t escaped = control ? length : 1;
      for (std::size_t i = 0; i < escaped; ++i) escape(static_cast<unsigned char>(text[i]));
      text.remove_prefix(escaped);
      continue;
    }
    line.append(text.substr(0, length));
    text.remove_prefix(length);
  }
}

// The kind's share for a line of it now, or null when the line is held
// back (and counted).
State::Share* Admit(Level level, std::string_view kind) {
  State& state = Current();
  if (!Enabled(level)) return nullptr;
  auto found = state.shares.find(kind);
  if (found == state.shares.end()) found = state.shares.emplace(std::string(kind), State::Share{}).first;
  State::Share& share = found->second;
  const std::uint32_t second = Tick::Now() / 1000;
  if (second != share.second) {
    share.second = second;
    share.written = 0;
  }
  if (share.written >= kBurst) {
    ++share.suppressed;
    return nullptr;
  }
  ++share.written;
  return &share;
}

void WriteAdmitted(Level level, State::Share& share, std::string_view text) {
  State& state = Current();
  std::string line;
  if (state.journal) {
    line += '<';
    line += static_cast<char>('0' + Priority(level));
    line += '>';
  }
  line += LevelName(level);
  line += ": ";
  AppendEscaped(line, text, false);
  if (share.suppressed > 0) {
    line.append(" (").append(std::to_string(share.suppressed)).append(" more like it not logged)");
    share.suppressed = 0;
  }
  if (state.sink) {
    state.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Write(Level level, std::string_view kind, std::string_view text) {
  if (State::Share* share = Admit(level, kind)) WriteAdmitted(level, *share, text);
}

void Write(Level level, std::string_view kind, const std::function<std::string()>& text) {
  if (State::Share* share = Admit(level, kind)) WriteAdmitted(level, *share, text());
}

std::string Quote(std::string_view text) {
  constexpr std::size_t kMost = 256;
  std::string quoted;
  AppendEscaped(quoted, text.substr(0, kMost), true);
  if (text.size() > kMost) quoted += "...";
  return quoted;
}

void SetSink(std::function<void(std::string_view line)> sink) {
  Current().sink = std::move(sink);
  Current().shares.clear();
}
void SetJournal(bool journal) { Current().journal = journal; }

}  // namespace Log
