// The program on a screen that is small for its scale factor: 1600 × 1000 pixels at scale 2
// leave 800 × 500 points, less than the window's usual size and minimum. It opens inside the
// screen, and the smallest size it asks the window system for fits the screen too; so does the
// settings window.
#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "app/display/LiveDisplay.h"

namespace norl {
namespace {

using test::LiveDisplay;

// What xdotool prints, trimmed; empty when it failed.
QString xdotoolSays(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), arguments);
  if (!tool.waitForFinished(10000) || tool.exitCode() != 0) {
    tool.kill();
    tool.waitForFinished(2000);
    return {};
  }
  return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// The minimum size a client asks for in its window's WM_NORMAL_HINTS, in pixels.
std::optional<QSize> minimumSizeHint(uint32_t window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  const auto cookie =
      xcb_get_property(c, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(c, cookie, nullptr), &std::free);
  if (!reply || xcb_get_property_value_length(reply.get()) < 7 * 4) return std::nullopt;
  const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // flags, then x, y, width, height (unused), then the minimum width and height.
  constexpr uint32_t kMinimumSize = 1u << 4;
  if (!(hints[0] & kMinimumSize)) return std::nullopt;
  return QSize(static_cast<int>(hints[5]), static_cast<int>(hints[6]));
}

TEST(ScaledWindow, OpensInsideASmallScreenAndCanBeMadeToFitIt) {
  if (!LiveDisplay::missingReason().isEmpty())
    GTEST_SKIP() << LiveDisplay::missingReason().toStdString();
  // Under a window manager, which holds a window to the least size it asks for: the bare X
  // server gives it the size it is told.
  test::WindowManager manager;
  if (!manager.missingReason().isEmpty()) GTEST_SKIP() << manager.missingReason().toStdString();
  QTemporaryDir root;
  for (const char* d : {"home", "data", "config", "runtime", "tmp"}) QDir(root.path()).mkpath(d);
  QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
  env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
  env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
  env.remove(QStringLiteral("MALLOC_CONF"));
  QProcess norl;
  LiveDisplay::endWithThisProgram(norl);
  norl.setProcessEnvironment(env);
  norl.setProcessChannelMode(QProcess::ForwardedChannels);
  norl.start(QStringLiteral(NORL_PROGRAM), {QStringLiteral("--demo")});
  ASSERT_TRUE(norl.waitForStarted(10000));

  // The window of that process, once it shows.
  QString window;
  const QString pid = QString::number(norl.processId());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        window = xdotoolSays({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--pid"), pid, QStringLiteral("--name"),
                              QStringLiteral("^Norl$")})
                     .section(QLatin1Char('\n'), 0, 0);
        return !window.isEmpty() || norl.state() != QProcess::Running;
      },
      90000));
  ASSERT_FALSE(window.isEmpty()) << "the program showed no window";
  const QString geometry = xdotoolSays({QStringLiteral("getwindowgeometry"), window});
  const auto size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
  ASSERT_TRUE(size.hasMatch()) << geometry.toStdString();
  EXPECT_LE(size.captured(1).toInt(), 1600) << geometry.toStdString();
  EXPECT_LE(size.captured(2).toInt(), 1000) << geometry.toStdString();
  const auto minimum = minimumSizeHint(window.toUInt());
  ASSERT_TRUE(minimum) << "the window asks for no minimum size";
  EXPECT_LE(minimum->width(), 1600);
  EXPECT_LE(minimum->height(), 1000);

  // Ctrl+, opens the settings window, which fits the screen as well.
  ASSERT_TRUE(
      LiveDisplay::xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}));
  ASSERT_TRUE(LiveDisplay::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+comma")}));
  QString settings;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        settings = xdotoolSays({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                QStringLiteral("--pid"), pid, QStringLiteral("--name"),
                                QStringLiteral("^Norl Settings$")})
                       .section(QLatin1Char('\n'), 0, 0);
        return !settings.isEmpty() || norl.state() != QProcess::Running;
      },
      test::kEventWait))
      << "Ctrl+, showed no settings window";
  const QString settingsGeometry = xdotoolSays({QStringLiteral("getwindowgeometry"), settings});
  const auto settingsSize =
      QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(settingsGeometry);
  ASSERT_TRUE(settingsSize.hasMatch()) << settingsGeometry.toStdString();
  EXPECT_LE(settingsSize.captured(1).toInt(), 1600) << settingsGeometry.toStdString();
  EXPECT_LE(settingsSize.captured(2).toInt(), 1000) << settingsGeometry.toStdString();
  const auto settingsMinimum = minimumSizeHint(settings.toUInt());
  ASSERT_TRUE(settingsMinimum) << "the settings window asks for no minimum size";
  EXPECT_LE(settingsMinimum->width(), 1600);
  EXPECT_LE(settingsMinimum->height(), 1000);

  norl.terminate();
  if (!norl.waitForFinished(15000)) norl.kill();
  norl.waitForFinished(5000);
}

}  // namespace
}  // namespace norl
