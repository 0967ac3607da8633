#include "auth/WipedString.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

void Wipe(std::string& s) {
  // resize() within the capacity writes no new buffer, and makes every byte
  // of the old one reachable without undefined behaviour.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

TWipedString::TWipedString(std::string_view text) {
  text_.reserve(text.size());
  text_.append(text);
}

TWipedString::TWipedString(TWipedString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied out of other's own buffer, not taken from it.
  Wipe(other.text_);
}

TWipedString& TWipedString::operator=(TWipedString&& other) noexcept {
  if (this != &other) {
    Wipe(text_);
    text_ = std::move(other.text_);
    Wipe(other.text_);
  }
  return *this;
}

TWipedString::~TWipedString() { Wipe(text_); }

void TWipedString::Append(std::string_view text) {
  if (text_.size() + text.size() > text_.capacity()) {
    std::string larger;
    larger.reserve(std::max(2 * text_.capacity(), text_.size() + text.size()));
    larger.append(text_);
    Wipe(text_);
    text_.swap(larger);
  }
  text_.append(text);
}

bool ReadWiped(int fd, TWipedString& text, bool toNewline) {
  char chunk[4096];
  bool complete = true;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    const void* newline = toNewline ? std::memchr(chunk, '\n', size) : nullptr;
    text.Append(std::string_view(chunk, newline ? static_cast<const char*>(newline) - chunk : size));
    if (newline) break;
  }
  const int error = errno;
  sodium_memzero(chunk, sizeof chunk);
  errno = error;
  return complete;
}
