#pragma once

#include <cstdint>
#include <string_view>

// Checks UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates,
// nothing past U+10FFFF), across as many pieces as a text arrives in.
class TUtf8Validator {
 public:
  // Takes the next bytes; false once the text so far cannot be valid UTF-8
  // whatever follows.
  bool Feed(std::string_view bytes);
  // Whether the text fed so far ends on a whole character.
  bool Complete() const { return state_ == kAccept; }
  void Reset() { state_ = kAccept; }

  static bool IsValid(std::string_view text) {
    TUtf8Validator validator;
    return validator.Feed(text) && validator.Complete();
  }

 private:
  static constexpr std::uint8_t kAccept = 0;
  static constexpr std::uint8_t kReject = 1;
  std::uint8_t state_ = kAccept;
};
