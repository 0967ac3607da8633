#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/Memo.h"

// A form: the design of a top-level window (caption, client size, font) and
// its creation and destruction handlers. A window toolkit shows it when a
// display is available; headless, the form exists without a window.
class TForm {
 public:
  virtual ~TForm() = default;

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  int ClientWidth() const { return clientWidth_; }
  void SetClientWidth(int width) { clientWidth_ = width; }
  int ClientHeight() const { return clientHeight_; }
  void SetClientHeight(int height) { clientHeight_ = height; }
  const std::string& FontName() const { return fontName_; }
  // In points.
  int FontSize() const { return fontSize_; }
  void SetFont(std::string name, int points) {
    fontName_ = std::move(name);
    fontSize_ = points;
  }

  // The text boxes that the window shows, in tab order.
  const std::vector<TMemo*>& Memos() const { return memos_; }

  // Run by the shell once the design is loaded, and before the form goes.
  void DoCreate() {
    if (OnCreate) OnCreate(*this);
  }
  void DoDestroy() {
    if (OnDestroy) OnDestroy(*this);
  }

  std::function<void(TForm& Sender)> OnCreate;
  std::function<void(TForm& Sender)> OnDestroy;

 protected:
  void InsertControl(TMemo& memo) { memos_.push_back(&memo); }

 private:
  std::string caption_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  std::string fontName_;
  int fontSize_ = 8;
  std::vector<TMemo*> memos_;
};
