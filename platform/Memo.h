#pragma once

#include <string>

// The multi-line text box of the main window. Without a display it is a
// plain holder of its text; nothing of the server writes it.
class TMemo {
 public:
  const std::string& Text() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
};
