#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "shell/Form.h"

// The window that shows a TForm: its caption, client size, font and
// background, and one text box per memo of the design, each filling the
// client area when aligned to it.
class TQtFormWindow : public QWidget {
 public:
  explicit TQtFormWindow(TForm& form);
  ~TQtFormWindow() override;

  // Called when the user closes the window (close box, system menu, Alt+F4).
  std::function<void()> OnClose;

  QPlainTextEdit* MemoWidget(std::size_t index) const { return editors_.at(index); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class MemoView;

  TForm& form_;
  std::vector<QPlainTextEdit*> editors_;
  std::vector<std::unique_ptr<MemoView>> views_;
};
