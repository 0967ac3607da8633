/*
 * Builds one text line per admitted event and passes it to the sink or to standard error. Both
 * forms of Write go through Admit, which checks the level and the kind's share for the second, and
 * then WriteAdmitted, which adds the prefixes and reports the lines held back. Everything shared
 * sits in one State that nothing here locks, so callers must keep to one thread.
 */
#include "platform/Log.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/Tick.h"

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
  // The transparent comparator lets find take a string_view, so only the first line of a kind
  // allocates a key. Entries stay until SetSink clears them, so kinds should come from a small
  // fixed set.
  std::map<std::string, Share, std::less<>> shares;
};

State& Current() {
  // Built on first use, which is also when JOURNAL_STREAM is read.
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
// Relies on the enumerators running from most to least severe: at Info (2), Warn (1) passes and
// Debug (3) does not.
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

// The kind's share for a line of it now, or null when the line is held
// back (and counted).
State::Share* Admit(Level level, std::string_view kind) {
  State& state = Current();
  if (!Enabled(level)) return nullptr;
  auto found = state.shares.find(kind);
  if (found == state.shares.end()) found = state.shares.emplace(std::string(kind), State::Share{}).first;
  State::Share& share = found->second;
  // A fixed window, not a sliding one: ticks 4900 and 5000 fall in seconds 4 and 5, so a full
  // burst may pass at each.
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
  line += text;
  // The count outlives its second. Of 25 events in one second 10 are written, and the first line
  // of a later second reports the other 15.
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
  static const char kHex[] = "0123456789abcdef";
  std::string quoted;
  for (const char c : text.substr(0, kMost)) {
    // Unsigned, because a byte from 0x80 up could be negative as a char, pass the test below 0x20
    // and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  if (text.size() > kMost) quoted += "...";
  return quoted;
}

void SetSink(std::function<void(std::string_view line)> sink) {
  Current().sink = std::move(sink);
  Current().shares.clear();
}
void SetJournal(bool journal) { Current().journal = journal; }

}  // namespace Log
