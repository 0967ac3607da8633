#pragma once

#include <string>

// The multi-line text box. Its design values say how a window shows it; a
// window toolkit attaches a view that holds the text while the window
// exists. Without a window the memo keeps its text itself.
class TMemo {
 public:
  enum class TAlign { alNone, alClient };
  enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

  // The toolkit's widget behind the memo.
  class View {
   public:
    virtual ~View() = default;
    virtual std::string Text() const = 0;
    virtual void SetText(const std::string& text) = 0;
  };

  std::string Text() const { return view_ ? view_->Text() : text_; }
  void SetText(const std::string& text);
  // The window that shows the memo attaches its view and detaches it (with
  // nullptr) before the widget goes; the text moves across each time.
  void SetView(View* view);

  TAlign Align = TAlign::alNone;
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
  bool WordWrap = true;
  bool ReadOnly = false;
  int TabOrder = 0;

 private:
  std::string text_;
  View* view_ = nullptr;
};
