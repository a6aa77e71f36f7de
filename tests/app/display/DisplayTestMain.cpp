// The tests that need a real X display: this program starts its own Xvfb on a free display
// number (Xvfb picks it and says which through -displayfd), waits until that server answers a
// client, runs the window system's platform
// and the threaded OpenGL scene graph on it as the program does on a desktop, and stops it at
// the end. Without Xvfb or xdotool every test skips and says why. It also starts a private
// session bus with the desktop's accessibility bus on it and turns Qt's accessibility on, so a
// screen reader's client can attach to the window; without them the tests of a reader skip.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QtGui/qguiapplication_platform.h>
#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "app/design/Token.h"
#include "app/display/LiveDisplay.h"
#include "app/state/mail/MailBodies.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl::test {

namespace {
QString& missing() {
  static QString reason;
  return reason;
}
QString& readerMissing() {
  static QString reason;
  return reason;
}

// Stops a helper the program started, by its own process id.
void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) process.kill();
  process.waitForFinished(2000);
}

// The first line a helper prints (where it says where it listens), trimmed; empty when none
// comes.
QByteArray firstLine(QProcess& process) {
  QByteArray line;
  while (!line.contains('\n') && process.waitForReadyRead(10000))
    line += process.readAllStandardOutput();
  return line.trimmed();
}

// Whether the X server of display `number` takes a client: connects as the window system's
// client library does (the abstract socket, then the socket file) and sends the connection
// setup; true when the server accepts it.
bool displayAnswers(const QByteArray& number) {
  const std::string path = "/tmp/.X11-unix/X" + number.toStdString();
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // Least significant byte first, protocol 11.0, no authorisation.
      const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      pollfd ready{fd, POLLIN, 0};
      unsigned char answer = 0;
      accepted = ::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) &&
                 ::poll(&ready, 1, 5000) == 1 && ::read(fd, &answer, 1) == 1 && answer == 1;
    }
    ::close(fd);
    if (accepted) return true;
  }
  return false;
}

// A session bus of this program's own, with the accessibility bus launched on it: Qt's bridge
// and the reader's client find each other there. Says why not when it cannot.
QString startAccessibilityBus(QProcess& session, QProcess& launcher) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  const QString busLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
  if (daemon.isEmpty()) return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
  if (!QFile::exists(busLauncher))
    return QStringLiteral("the accessibility bus is not installed (Debian package at-spi2-core)");
  LiveDisplay::endWithThisProgram(session);
  LiveDisplay::endWithThisProgram(launcher);
  session.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")});
  const QByteArray address = firstLine(session);
  if (address.isEmpty()) {
    stop(session);
    return QStringLiteral("the private session bus did not start");
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
  launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  launcher.start(busLauncher, {QStringLiteral("--launch-immediately")});
  if (!launcher.waitForStarted(10000)) return QStringLiteral("at-spi-bus-launcher did not start");
  // Qt asks the session bus for the accessibility bus once, as the application starts.
  QProcess probe;
  for (int i = 0; i < 100; ++i) {
    probe.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                 QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                 QStringLiteral("org.a11y.Bus.GetAddress")});
    if (probe.waitForFinished(5000) && probe.exitCode() == 0) break;
    QThread::msleep(50);
  }
  if (probe.exitCode() != 0) return QStringLiteral("the accessibility bus did not answer");
  setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  return {};
}
}  // namespace

const QString& LiveDisplay::missingReason() {
  return missing();
}

void LiveDisplay::endWithThisProgram(QProcess& process) {
  // A test that crashes leaves no server or client behind.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}
const QString& LiveDisplay::readerMissingReason() {
  return readerMissing();
}

bool LiveDisplay::xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), arguments);
  if (!tool.waitForFinished(10000)) {
    tool.kill();
    tool.waitForFinished(2000);
    return false;
  }
  return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

namespace {
// Whether a window manager has taken the display: it names itself on the root window.
bool windowManagerRuns() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return false;
  xcb_connection_t* c = x11->connection();
  const char name[] = "_NET_SUPPORTING_WM_CHECK";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr), &std::free);
  if (!atom || atom->atom == XCB_NONE) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                             nullptr),
      &std::free);
  return reply && xcb_get_property_value_length(reply.get()) >= 4;
}
}  // namespace

WindowManager::WindowManager() {
  if (!LiveDisplay::missingReason().isEmpty()) {
    missing_ = LiveDisplay::missingReason();
    return;
  }
  const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
  if (openbox.isEmpty()) {
    missing_ = QStringLiteral("openbox is not installed (Debian package openbox)");
    return;
  }
  LiveDisplay::endWithThisProgram(process_);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.setStandardOutputFile(QProcess::nullDevice());
  process_.start(openbox, {QStringLiteral("--sm-disable")});
  if (!process_.waitForStarted(10000) ||
      !QTest::qWaitFor([&] { return windowManagerRuns() || process_.state() != QProcess::Running; },
                       kEventWait) ||
      !windowManagerRuns())
    missing_ = QStringLiteral("openbox did not take the display");
}

WindowManager::~WindowManager() {
  stop(process_);
}

}  // namespace norl::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest does before each run) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);

  QTemporaryDir runtime;
  QTemporaryDir data;
  setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  QStandardPaths::setTestModeEnabled(true);

  QProcess xvfb;
  const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (server.isEmpty()) {
    norl::test::missing() = QStringLiteral(
        "Xvfb is not installed (Debian package xvfb): the tests of a real display skip");
  } else if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    norl::test::missing() = QStringLiteral(
        "xdotool is not installed (Debian package xdotool): the tests of a real display skip");
  } else {
    xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    norl::test::LiveDisplay::endWithThisProgram(xvfb);
    // -noreset: an X server starts over when its last client leaves, and drops a client it has
    // let in but not yet answered. The accessibility bus's launcher is such a passing client (it
    // leaves its address on the root window and goes), and the window connection of this program
    // came right behind it: on a busy machine the two met, and Qt could not connect.
    // Xvfb picks the first number whose lock file is free, but another server starting at the
    // same moment (a test program beside this one) may take its sockets first: that Xvfb then
    // ends without a number. A fresh one picks again.
    QByteArray number;
    for (int attempt = 1;; ++attempt) {
      xvfb.start(server,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                  QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                  QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      number = norl::test::firstLine(xvfb);
      bool answers = !number.isEmpty();
      // Its own server, named by the number it bound: wait until it takes a client.
      for (int i = 0; answers && !norl::test::displayAnswers(number); ++i) {
        answers = i < 200 && xvfb.state() == QProcess::Running;
        QThread::msleep(50);
      }
      if (answers) break;
      const QByteArray said = xvfb.readAllStandardError();
      xvfb.kill();
      xvfb.waitForFinished(2000);
      if (attempt == 5) {
        fprintf(stderr, "Xvfb did not start on :%s: %s\n", number.constData(), said.constData());
        return 1;
      }
      QThread::msleep(100 * attempt);
    }
    setenv("DISPLAY", (":" + number).constData(), 1);
  }
  // The desktop's own platform and scene graph; offscreen only when there is no display.
  const bool live = norl::test::LiveDisplay::missingReason().isEmpty();
  QProcess session;
  QProcess launcher;
  norl::test::readerMissing() =
      live ? norl::test::startAccessibilityBus(session, launcher) : norl::test::missing();
  setenv("QT_QPA_PLATFORM", live ? "xcb" : "offscreen", 1);
  unsetenv("QT_QUICK_BACKEND");
  unsetenv("WAYLAND_DISPLAY");
  // The tests run as root, where the browser's sandbox cannot start.
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  norl::MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("NorlTests"));
    QApplication::setApplicationName(QStringLiteral("norl-app-display-tests"));
    norl::F::loadInterfaceFont();
    result = RUN_ALL_TESTS();
  }
  norl::test::stop(launcher);
  norl::test::stop(session);
  norl::test::stop(xvfb);
  return result;
}
