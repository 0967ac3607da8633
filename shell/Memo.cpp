/*
 * Keeps the memo's text in the attached view, or in text_ without one.
 */
#include "shell/Memo.h"

void TMemo::SetText(const std::string& text) {
  if (view_)
    view_->SetText(text);
  else
    text_ = text;
}

void TMemo::SetView(View* view) {
  if (view_) text_ = view_->Text();
  view_ = view;
  if (view_) view_->SetText(text_);
}
