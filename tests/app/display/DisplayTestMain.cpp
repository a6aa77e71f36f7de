// The tests that need a real X display: this program starts its own Xvfb on a free display
// number (Xvfb picks it and says which through -displayfd), runs the window system's platform
// and the threaded OpenGL scene graph on it as the program does on a desktop, and stops it at
// the end. Without Xvfb or xdotool every test skips and says why.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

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
}  // namespace

const QString& LiveDisplay::missingReason() { return missing(); }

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
    xvfb.start(server, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && xvfb.waitForReadyRead(10000))
      number += xvfb.readAllStandardOutput();
    number = number.trimmed();
    if (number.isEmpty()) {
      fprintf(stderr, "Xvfb did not start: %s\n", xvfb.readAllStandardError().constData());
      xvfb.kill();
      xvfb.waitForFinished(2000);
      return 1;
    }
    setenv("DISPLAY", (":" + number).constData(), 1);
  }
  // The desktop's own platform and scene graph; offscreen only when there is no display.
  const bool live = norl::test::LiveDisplay::missingReason().isEmpty();
  setenv("QT_QPA_PLATFORM", live ? "xcb" : "offscreen", 1);
  unsetenv("QT_QUICK_BACKEND");
  unsetenv("WAYLAND_DISPLAY");
  // The tests run as root, where the browser's sandbox cannot start.
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  norl::MailBodies::registerScheme();
  QtWebEngineQuick::initialize();
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("NorlTests"));
    QApplication::setApplicationName(QStringLiteral("norl-app-display-tests"));
    norl::F::loadInterfaceFont();
    result = RUN_ALL_TESTS();
  }
  if (xvfb.state() != QProcess::NotRunning) {
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) xvfb.kill();
    xvfb.waitForFinished(2000);
  }
  return result;
}
