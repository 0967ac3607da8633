#include "shell/WindowedShell.h"

#include <signal.h>

#include <QApplication>
#include <QIcon>

#include "loop/Application.h"
#include "loop/SignalWatch.h"
#include "shell/ClusterMembership.h"
#include "shell/_fmMain.h"
#include "shell/qt/QtFormWindow.h"
#include "shell/qt/QtLoopBridge.h"
#include "shell/qt/QtStopBox.h"
#include "shell/ServerSettings.h"

TWindowedShell::TWindowedShell(std::string programPath, ShellOptions options)
    : programPath_(std::move(programPath)), options_(std::move(options)) {}

TWindowedShell::~TWindowedShell() = default;

bool TWindowedShell::Start() {
  try {
    application_ = std::make_unique<TApplication>(programPath_);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    // Closing the window is the one way to stop; a signal closes it too.
    signals_ = std::make_unique<SignalWatch>(application_->Loop(), std::initializer_list<int>{SIGINT, SIGTERM},
                                             [this](int) { Stop(); });
    // Served from here on, so that a box shown at start-up keeps the timer
    // and the sockets going.
    bridge_ = std::make_unique<TQtLoopBridge>(application_->Loop());
    cluster_ = TClusterMembership::FromOptions(application_->Loop(), options_);
    form_ = std::make_unique<TfmMain>(*application_, nullptr,
                                      cluster_ ? cluster_->Routing() : TEasyServerSocket::RouterFactory{});
    form_->SetClusterMembership(cluster_.get());
    hangUp_ = std::make_unique<SignalWatch>(application_->Loop(), std::initializer_list<int>{SIGHUP},
                                            [this](int) { ReloadSettings(*form_, options_, true); });
    ApplySettings(*form_, options_, true);
    window_ = std::make_unique<TQtFormWindow>(*form_);
  } catch (...) {
    TQtStopBox::Show(nullptr, kApplicationErrorCaption,
                     TApplication::ApplicationErrorText(std::current_exception(), programPath_));
    return false;
  }

  // The message boxes are windows of their own: only the main window ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  window_->OnClose = [] { QCoreApplication::quit(); };
  application_->SetReporter([this](const std::string& caption, const std::string& text) {
    TQtStopBox::Post(window_.get(), caption, text);
  });

  try {
    form_->DoCreate();
  } catch (...) {
    ShowNow(std::current_exception());
  }
  window_->show();
  return true;
}

int TWindowedShell::Run() {
  looping_ = true;
  if (!stopped_) QApplication::exec();
  Shutdown();
  return 0;
}

void TWindowedShell::Stop() {
  stopped_ = true;
  if (window_)
    window_->close();
  else
    QCoreApplication::quit();
  // Before the Qt loop runs a quit does nothing, and only a box shown at
  // start-up takes the signal then: it is closed, and Run goes straight to
  // the shutdown.
  if (!looping_)
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
}

void TWindowedShell::ShowNow(std::exception_ptr failure) {
  TQtStopBox::Show(nullptr, application_->Title(), TApplication::WithPeriod(TApplication::MessageOf(failure)));
}

void TWindowedShell::Shutdown() {
  window_->hide();
  try {
    form_->DoDestroy();
  } catch (...) {
    ShowNow(std::current_exception());
  }
  window_.reset();
  hangUp_.reset();
  form_.reset();
  cluster_.reset();
  bridge_.reset();
  signals_.reset();
  application_.reset();
}

int RunWindowed(int argc, char** argv, const ShellOptions& options) {
  QApplication qt(argc, argv);
  TWindowedShell shell(argv[0], options);
  if (!shell.Start()) return 1;
  return shell.Run();
}
