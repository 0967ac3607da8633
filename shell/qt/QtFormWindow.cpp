/*
 * Builds one text box per memo of the form and lends each memo a view onto its box, so that code
 * knowing only TMemo reads and writes the widget. The constructor takes the form's values once;
 * afterwards text passes through the views, and the destructor takes these back from the memos.
 * The form is kept by reference, so it must outlive the window.
 */
#include "shell/qt/QtFormWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QVBoxLayout>

// Keeps no copy of the text: each call converts between the memo's UTF-8 and Qt's UTF-16.
class TQtFormWindow::MemoView final : public TMemo::View {
 public:
  explicit MemoView(QPlainTextEdit& editor) : editor_(editor) {}
  std::string Text() const override { return editor_.toPlainText().toStdString(); }
  void SetText(const std::string& text) override {
    editor_.setPlainText(QString::fromStdString(text));
  }

 private:
  QPlainTextEdit& editor_;
};

namespace {

QFont DesignFont(const TForm& form) {
  const QString family = QString::fromStdString(form.FontName());
  // A family that is not installed gives way to the desktop's general font; the form's point size
  // applies to either.
  QFont font = QFontDatabase::families().contains(family)
                   ? QFont(family)
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(form.FontSize());
  return font;
}

Qt::ScrollBarPolicy Policy(bool shown) { return shown ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded; }

}  // namespace

TQtFormWindow::TQtFormWindow(TForm& form) : form_(form) {
  setWindowTitle(QString::fromStdString(form.Caption()));
  setFont(DesignFont(form));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  auto* layout = new QVBoxLayout(this);  // owned by this window, as Qt parents own children
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (TMemo* memo : form.Memos()) {
    auto* editor = new QPlainTextEdit(this);  // owned by this window
    using Style = TMemo::TScrollStyle;
    editor->setVerticalScrollBarPolicy(
        Policy(memo->ScrollBars == Style::ssVertical || memo->ScrollBars == Style::ssBoth));
    editor->setHorizontalScrollBarPolicy(
        Policy(memo->ScrollBars == Style::ssHorizontal || memo->ScrollBars == Style::ssBoth));
    editor->setLineWrapMode(memo->WordWrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    editor->setReadOnly(memo->ReadOnly);
    editor->setTabChangesFocus(false);
    editor->setBackgroundRole(QPalette::Base);
    if (memo->Align == TMemo::TAlign::alClient) layout->addWidget(editor);
    // An input method named by the design has no counterpart here: the
    // desktop's own input method serves every text field.
    editors_.push_back(editor);
    views_.push_back(std::make_unique<MemoView>(*editor));
    // The memo gets a bare pointer. It stays good while views_ grows, since the vector moves the
    // unique_ptrs and not the views.
    memo->SetView(views_.back().get());
  }
  if (!editors_.empty()) editors_.front()->setFocus();
  resize(form.ClientWidth(), form.ClientHeight());
}

TQtFormWindow::~TQtFormWindow() {
  // Must come before views_ is destroyed, or the memos would keep pointers to freed views.
  for (TMemo* memo : form_.Memos()) memo->SetView(nullptr);
}

void TQtFormWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (OnClose) OnClose();
}
