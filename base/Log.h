#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The server's log: one line per event on standard error. Under systemd
// (JOURNAL_STREAM set) each line starts with its syslog priority, "<3>" to
// "<7>", so that the journal keeps the levels. An event that repeats is let
// through a few times a second; the rest are counted, and the count is told
// with the next one let through, so a flood of them cannot fill a disk.
namespace Log {

enum class Level { Error, Warn, Info, Debug };

void SetLevel(Level level);
Level CurrentLevel();
bool Enabled(Level level);
// "error", "warn", "info" or "debug"; false for anything else.
bool ParseLevel(std::string_view text, Level& level);
std::string_view LevelName(Level level);

// Writes one line, "<level>: <text>", unless the level is off or the kind
// of event has had its share of lines this second. Control bytes and bytes
// that are not UTF-8 are written as \xNN wherever they come from, so a
// line stays one line of text.
void Write(Level level, std::string_view kind, std::string_view text);
// The same, for a line that costs something to make: text is called only
// for a line that is written, so a flood of events held back costs nothing.
void Write(Level level, std::string_view kind, const std::function<std::string()>& text);

// Text from the network made safe for one line: control bytes, bytes that
// are not UTF-8 and backslashes are written as \xNN, and it is cut at 256
// bytes.
std::string Quote(std::string_view text);

// Where lines go instead of standard error (tests); nullptr restores it.
// Either way every kind of event starts again with its whole share.
void SetSink(std::function<void(std::string_view line)> sink);
// Whether lines carry the journal's priority prefix; read from the
// environment at start, set by tests.
void SetJournal(bool journal);

// Lines of one kind let through per second.
constexpr int kBurst = 10;

}  // namespace Log
