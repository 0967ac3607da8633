#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Zeroes every byte of s's buffer, up to its capacity, and empties it: what
// a std::string would otherwise leave in the memory it frees or keeps.
void Wipe(std::string& s);

// Text whose bytes are wiped before its memory is freed: a password, or the
// hashes of an accounts file. It grows into a new buffer after wiping the
// old one, where a std::string would free the old one as it is.
class TWipedString {
 public:
  TWipedString() = default;
  explicit TWipedString(std::string_view text);
  TWipedString(TWipedString&& other) noexcept;
  TWipedString& operator=(TWipedString&& other) noexcept;
  TWipedString(const TWipedString&) = delete;
  TWipedString& operator=(const TWipedString&) = delete;
  ~TWipedString();

  void Append(std::string_view text);
  const std::string& Str() const { return text_; }
  std::string_view View() const { return text_; }
  std::size_t Size() const { return text_.size(); }
  bool Empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// Reads fd into text until its end, or up to the first newline (which it
// leaves out, and what came after it in the same read is dropped) when
// toNewline; the bytes read pass through no memory that is not wiped.
// False, with errno set, when a read fails.
bool ReadWiped(int fd, TWipedString& text, bool toNewline);
