#pragma once

#include <QWidget>

#include <string>

// The stop box that reports a failure: modal to the program, the stop icon,
// one OK button. The main window is disabled while any box is open and
// enabled and activated again once the last one is accepted. The loop keeps
// running inside the box, so the server keeps serving.
class TQtStopBox {
 public:
  // Shows the box now and returns after OK.
  static void Show(QWidget* mainWindow, const std::string& caption, const std::string& text);
  // Shows the box from the Qt loop, after the failed handler has unwound;
  // never from inside the reactor's dispatch.
  static void Post(QWidget* mainWindow, const std::string& caption, const std::string& text);
};
