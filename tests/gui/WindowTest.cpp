// The main window under the offscreen platform: its design, the stop box
// with the server serving meanwhile, and the shutdown by closing it.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "loop/Application.h"
#include "loop/LoopTimer.h"
#include "shell/_fmMain.h"
#include "shell/qt/QtFormWindow.h"
#include "shell/WindowedShell.h"

namespace {

using namespace std::string_literals;

// A blocking loopback client with a receive timeout, for use from a thread
// of its own while the main thread serves the window and the server.
class Client {
 public:
  // The receive timeout of 5 s bounds each recv, so a server that stays silent makes a read come
  // back short instead of hanging the test. The kernel completes connect from the listen backlog,
  // so a Client can also be built on the main thread while the loop there is not running.
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }

  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a closed peer into an error rather than a SIGPIPE that would end
  // the test program. The result is dropped: a lost request shows up as a missing answer.
  void Send(const std::string& bytes) { (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `count` bytes have arrived, the peer closes, or the timeout.
  std::string Read(std::size_t count) {
    std::string data;
    char buffer[4096];
    while (data.size() < count) {
      // Asks for no more than is still missing, so later bytes stay in the socket for the next
      // read: with 60 of 92 bytes in hand it asks for 32.
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }
  // Reads until the bytes end with `suffix`, the peer closes, or the timeout.
  std::string ReadUntil(const std::string& suffix) {
    // Read byte by byte so that nothing behind the suffix is taken from the socket. After a close
    // or timeout the caller gets what came so far, without the suffix.
    std::string data;
    char c;
    while (!data.ends_with(suffix) && recv(fd_, &c, 1, 0) == 1) data.push_back(c);
    return data;
  }
  // True when the peer closed in order with nothing more to read.
  bool ClosedWithoutData() {
    char c;
    // Zero is the orderly end. A byte still waiting gives 1, a reset or the 5 s timeout gives -1,
    // and these count as false.
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const std::string kPolicy(TChatService::kPolicy);

ShellOptions OnAnyPort() {
  ShellOptions options;
  // With port 0 the kernel picks a free port; tests that connect ask BoundPort() for it after
  // Start().
  options.port = 0;
  return options;
}

// Null both when nothing modal is open and when the modal widget is not a message box. With
// stacked boxes it is the top one.
QMessageBox* OpenBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// Runs `step` on the Qt loop every few milliseconds until it returns true;
// it keeps running inside nested loops, an open message box's among them.
void Repeat(std::function<bool()> step) {
  // The timer holds a copy of step, but whatever step captures by reference must live until step
  // has returned true.
  auto* timer = new QTimer(QCoreApplication::instance());  // deleted by itself below
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    // deleteLater, because the timer is still emitting the signal that runs this code.
    if (step()) timer->deleteLater();
  });
  timer->start(5);
}

TEST(MainWindow, ShowsItsDesign) {
  TWindowedShell shell("Server", OnAnyPort());
  ASSERT_TRUE(shell.Start());
  TQtFormWindow& window = shell.Window();
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("채팅서버"));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(426, 293));
  EXPECT_EQ(window.backgroundRole(), QPalette::Button);
  EXPECT_EQ(window.font().pointSize(), 8);

  QPlainTextEdit* memo = window.MemoWidget(0);
  EXPECT_EQ(memo->geometry(), QRect(0, 0, 426, 293));
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(memo->isReadOnly());
  EXPECT_TRUE(memo->toPlainText().isEmpty());

  window.resize(700, 500);
  // Runs the event loop briefly so that the resize reaches the text box before its geometry is
  // compared.
  QTest::qWait(10);
  EXPECT_EQ(memo->geometry(), QRect(0, 0, 700, 500)) << "the text box follows every resize";

  // Queued ahead of Run(), which blocks until the window is closed; the close is delivered once
  // its loop turns.
  QTimer::singleShot(0, [&window] { window.close(); });
  EXPECT_EQ(shell.Run(), 0);
}

TEST(MainWindow, MemoStaysEmptyWhileClientsChat) {
  TWindowedShell shell("Server", OnAnyPort());
  ASSERT_TRUE(shell.Start());
  const int port = shell.Form().ServerSocket->BoundPort();
  QPlainTextEdit* memo = shell.Window().MemoWidget(0);

  std::atomic<bool> done{false};
  std::string answer;
  std::thread clients([&] {
    Client alice(port), bob(port);
    alice.Read(92);
    bob.Read(92);
    alice.Send("Code=Login\r\nUserID=alice\r\n\x07");
    bob.Send("Code=Login\r\nUserID=bob\r\n\x07");
    // The first 0x07 ends the message, the second is a poll. It is alice's first poll, so her
    // login answer and the chat text come back together, and the poll's own 0x07 behind the last
    // packet makes the double 0x07 that ReadUntil waits for.
    alice.Send("SendTo=All\r\nText=hello\r\n\x07\x07");
    answer = alice.ReadUntil("\x07\x07");
    done = true;
  });
  // The server runs on this thread, so the loop has to keep turning until the clients are done;
  // joining them first would leave them without answers.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  clients.join();
  EXPECT_NE(answer.find("Text=hello"), std::string::npos);
  EXPECT_TRUE(memo->toPlainText().isEmpty());
  EXPECT_EQ(shell.Form().moMsg->Text(), "");

  QTimer::singleShot(0, [&shell] { shell.Window().close(); });
  EXPECT_EQ(shell.Run(), 0);
}

TEST(MainWindow, BindFailureIsShownBeforeTheWindowAndTheProgramRunsWithoutListening) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the port the kernel chose has to be read back before the
  // shell can be pointed at it.
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  ShellOptions options;
  options.port = ntohs(address.sin_port);

  // The path has two dots in its file name to pin down the caption: the directory goes and the
  // name is cut at the first dot, giving "Relay" and not "Relay.Server".
  TWindowedShell shell("/opt/chat/Relay.Server.bin", options);
  QString text, caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  // Starts as the opposite of what is expected, so the check below also fails if no box ever
  // appeared.
  bool windowShownMeanwhile = true;
  // Set up before Start(), which does not return while the box is open; the click has to come from
  // the box's own nested loop.
  Repeat([&] {
    QMessageBox* box = OpenBox();
    if (!box) return false;
    text = box->text();
    caption = box->windowTitle();
    icon = box->icon();
    buttons = static_cast<int>(box->buttons().size());
    const QWidgetList windows = QApplication::topLevelWidgets();
    windowShownMeanwhile = std::any_of(windows.begin(), windows.end(), [](QWidget* w) {
      return w->isVisible() && !qobject_cast<QMessageBox*>(w);
    });
    box->button(QMessageBox::Ok)->click();
    return true;
  });
  ASSERT_TRUE(shell.Start());
  EXPECT_EQ(text.toStdString(), "Windows socket error: Address already in use (98), on API 'bind'");
  EXPECT_EQ(caption.toStdString(), "Relay");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, 1);
  EXPECT_FALSE(windowShownMeanwhile);

  EXPECT_TRUE(shell.Window().isVisible());
  EXPECT_TRUE(shell.Window().isEnabled());
  EXPECT_FALSE(shell.Form().ServerSocket->Active());
  QTimer::singleShot(0, [&shell] { shell.Window().close(); });
  EXPECT_EQ(shell.Run(), 0);
  close(blocker);
}

// The lowest free descriptor number: a limit there leaves none to open.
int LowestFreeDescriptor() {
  // dup returns the lowest unused number, and closing it at once makes it free again.
  const int probe = dup(0);
  close(probe);
  return probe;
}

TEST(MainWindow, FailureBeforeTheDesignIsLoadedShowsApplicationErrorAndStops) {
  TWindowedShell shell("/usr/bin/Server", OnAnyPort());
  QString text, caption;
  Repeat([&] {
    QMessageBox* box = OpenBox();
    if (!box) return false;
    text = box->text();
    caption = box->windowTitle();
    box->button(QMessageBox::Ok)->click();
    return true;
  });
  // No descriptor left for the reactor: the application object cannot be built.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // Only the soft limit is lowered; the hard limit stays, which lets the saved value be restored
  // without privileges.
  rlimit tight = saved;
  // The limit is one above the highest number allowed: if 12 is the lowest free descriptor, a
  // limit of 12 permits 0 to 11, all in use.
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  setrlimit(RLIMIT_NOFILE, &tight);
  const bool started = shell.Start();
  // Restored before the checks, so that they and the tests that follow can open descriptors again.
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(started);
  EXPECT_EQ(caption.toStdString(), "Application Error");
  EXPECT_TRUE(text.startsWith("Exception ")) << text.toStdString();
  EXPECT_TRUE(text.contains("in module Server.")) << text.toStdString();
  EXPECT_TRUE(text.endsWith(".")) << text.toStdString();
}

TEST(MainWindow, ServerKeepsServingWhileStopBoxesAreOpen) {
  TWindowedShell shell("Server", OnAnyPort());
  ASSERT_TRUE(shell.Start());
  const int port = shell.Form().ServerSocket->BoundPort();

  // A handler of the loop fails twice: the second box stacks on the first.
  int failures = 0;
  auto failing = std::make_unique<LoopTimer>(shell.Application().Loop(), [&failures] {
    // The number makes the two box texts differ, which is how the step below tells the second box
    // from the first.
    ++failures;
    throw std::runtime_error("handler failed " + std::to_string(failures));
  });
  failing->Start(1, false);

  std::atomic<bool> clientDone{false};
  std::string greeting, answer;
  std::thread client;
  std::vector<std::string> texts;
  bool disabledWhileOpen = false;
  Repeat([&] {
    QMessageBox* box = OpenBox();
    if (!box) return false;
    disabledWhileOpen = !shell.Window().isEnabled();
    // The step sees the same box every 5 ms, so a text is recorded only when it differs from the
    // last one.
    if (texts.empty() || texts.back() != box->text().toStdString()) texts.push_back(box->text().toStdString());
    if (texts.size() == 1) {
      // A default-made thread is not joinable, so the client is started once, on the first sight
      // of the first box.
      if (!client.joinable()) {
        client = std::thread([&] {
          Client c(port);
          greeting = c.Read(92);
          c.Send("Code=Login\r\nUserID=carol\r\n\x07\x07");
          answer = c.ReadUntil("\x07\x07");
          clientDone = true;
        });
      }
      // Holds back the second failure until the client has been greeted and answered, which proves
      // the server works with one box open.
      if (!clientDone) return false;
      failing->Start(1, false);  // the second failure, while the first box is open
      return false;
    }
    if (texts.size() == 2) {
      // Accept the top box first; the window stays disabled for the one below.
      box->button(QMessageBox::Ok)->click();
      // The delay lets the top box's nested loop unwind, after which OpenBox() finds the one
      // below.
      QTimer::singleShot(20, [&] {
        if (QMessageBox* first = OpenBox()) {
          // The third entry is the window's state rather than a box text, read just before the
          // last box is accepted.
          texts.push_back(shell.Window().isEnabled() ? "enabled" : "still disabled");
          first->button(QMessageBox::Ok)->click();
        }
      });
      // Ends the repetition here: another run would meet the first box again and record its text
      // as a third entry.
      return true;
    }
    return false;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return texts.size() == 3 && !OpenBox(); }, 15000));
  if (client.joinable()) client.join();

  // The box adds the full stop; the exception's own text is "handler failed 1".
  EXPECT_EQ(texts[0], "handler failed 1.");
  EXPECT_EQ(texts[1], "handler failed 2.");
  EXPECT_EQ(texts[2], "still disabled");
  EXPECT_TRUE(disabledWhileOpen);
  EXPECT_EQ(greeting, kPolicy);
  EXPECT_EQ(answer, "UserID=carol\r\nUserName=\r\nCode=OkLogin\r\n\x07\x07");
  EXPECT_TRUE(shell.Window().isEnabled());

  failing.reset();  // it belongs to the loop, which the shutdown destroys
  QTimer::singleShot(0, [&shell] { shell.Window().close(); });
  EXPECT_EQ(shell.Run(), 0);
}

TEST(MainWindow, ClosingTheWindowClosesClientsWithoutSendingTheirQueues) {
  TWindowedShell shell("Server", OnAnyPort());
  ASSERT_TRUE(shell.Start());
  const int port = shell.Form().ServerSocket->BoundPort();

  Client alice(port), bob(port);
  std::atomic<int> stage{0};
  std::thread clients([&] {
    alice.Read(92);
    bob.Read(92);
    // No poll follows alice's login, so whatever the server has for her stays queued until
    // shutdown.
    alice.Send("Code=Login\r\nUserID=alice\r\n\x07");
    bob.Send("Code=Login\r\nUserID=bob\r\n\x07\x07");
    // Reading bob's answer to the end confirms that he is logged in before alice writes to all,
    // and leaves his socket empty for the check after shutdown.
    bob.ReadUntil("\x07\x07");
    alice.Send("SendTo=All\r\nText=queued for bob\r\n\x07");
    stage = 1;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return stage.load() == 1; }, 10000));
  clients.join();
  // Stage 1 means only that alice's bytes were handed to the kernel. The window may not close
  // until the server has processed them and something waits in bob's queue, or the test would
  // prove nothing.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        TEasySocketInfo* info = shell.Form().ServerSocket->FindUser("bob");
        return info && info->QueuedSize() > 0;
      },
      5000));

  QTimer::singleShot(0, [&shell] { shell.Window().close(); });
  EXPECT_EQ(shell.Run(), 0);
  EXPECT_TRUE(bob.ClosedWithoutData()) << "bob's queued message must not arrive";
  EXPECT_TRUE(alice.ClosedWithoutData()) << "alice's queued UserIn for bob must not arrive";
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication is built, since that is when Qt chooses its platform plugin;
  // it also overrides a value from the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // One application object serves all tests, and the timers made by Repeat are its children.
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
