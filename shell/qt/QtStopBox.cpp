/*
 * Counts the open boxes, since exec() runs a nested Qt loop in which a queued Post can open
 * another box before the first returns.
 */
#include "shell/qt/QtStopBox.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>

namespace {

int openBoxes = 0;

}  // namespace

void TQtStopBox::Show(QWidget* mainWindow, const std::string& caption, const std::string& text) {
  QPointer<QWidget> window(mainWindow);
  // With two nested boxes the count goes 0, 1, 2: only the first disables the window.
  if (window && openBoxes++ == 0) window->setEnabled(false);
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  if (window && --openBoxes == 0) {
    window->setEnabled(true);
    window->activateWindow();
    window->raise();
  }
}

void TQtStopBox::Post(QWidget* mainWindow, const std::string& caption, const std::string& text) {
  // Turns null if the window is destroyed before the queued call runs.
  QPointer<QWidget> window(mainWindow);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [window, caption, text] { Show(window, caption, text); },
      Qt::QueuedConnection);
}
