#include "app/design/DesktopAppearance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <map>

#include "app/design/DesignTokens.h"

namespace norl {

// A settings portal that answers each read only after a delay, as one still starting at login
// does, and can say a value changed meanwhile.
class SlowPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  SlowPortal(QDBusConnection bus, int delayMs, std::map<QString, QVariant> values)
      : bus_(std::move(bus)), delayMs_(delayMs), values_(std::move(values)) {}

  void announce(const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

 public Q_SLOTS:
  QDBusVariant Read(const QString& group, const QString& key, const QDBusMessage& call) {
    call.setDelayedReply(true);
    QTimer::singleShot(delayMs_, this, [this, call, name = group + u'/' + key] {
      const auto it = values_.find(name);
      bus_.send(it == values_.end()
                    ? call.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                            QStringLiteral("no such setting"))
                    : call.createReply(QVariant::fromValue(
                          QDBusVariant(QVariant::fromValue(QDBusVariant(it->second))))));
    });
    return {};
  }

 private:
  QDBusConnection bus_;
  int delayMs_;
  std::map<QString, QVariant> values_;
};

// Counts the portal's changes as a program on the bus hears them.
class ChangesHeard : public QObject {
  Q_OBJECT

 public:
  int count = 0;

 public Q_SLOTS:
  void changed(const QString&, const QString&, const QDBusVariant&) { ++count; }
};

namespace {

class DesktopAppearanceLate : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    session_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    ASSERT_TRUE(session_.waitForReadyRead(10000)) << "the private session bus did not start";
    address_ = QString::fromUtf8(session_.readLine().trimmed());
    app_ = QDBusConnection::connectToBus(address_, QStringLiteral("appearance-app"));
    portalBus_ = QDBusConnection::connectToBus(address_, QStringLiteral("appearance-portal"));
    ASSERT_TRUE(app_.isConnected() && portalBus_.isConnected());
    DesignTokens::shared().setEnvironment({});
    DesignTokens::shared().setReduceMotion(false);
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("appearance-app"));
    QDBusConnection::disconnectFromBus(QStringLiteral("appearance-portal"));
    session_.kill();
    session_.waitForFinished();
    DesignTokens::shared().setEnvironment({});
    DesignTokens::shared().setReduceMotion(false);
  }
  // Serves the portal on its own connection; its answers wait for this thread's event loop,
  // so a read the program blocks on always runs past its time.
  void serve(SlowPortal& portal) {
    ASSERT_TRUE(portalBus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(portalBus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"),
                                          &portal, QDBusConnection::ExportAllSlots));
  }

  QProcess session_;
  QString address_;
  QDBusConnection app_{QString()};
  QDBusConnection portalBus_{QString()};
};

const std::map<QString, QVariant> kDarkAndStill = {
    {QStringLiteral("org.freedesktop.appearance/color-scheme"), QVariant::fromValue(1u)},
    {QStringLiteral("org.freedesktop.appearance/contrast"), QVariant::fromValue(1u)},
    {QStringLiteral("org.gnome.desktop.interface/enable-animations"), QVariant(false)},
};

// A portal still starting when the window opens (late for the first read) is asked again
// without waiting, and the window turns dark, high in contrast and still once it answers.
TEST_F(DesktopAppearanceLate, APortalThatAnswersLateIsFollowedOnceItAnswers) {
  SlowPortal portal(portalBus_, 300, kDarkAndStill);
  serve(portal);
  DesktopAppearance appearance(nullptr, app_, 50, 10000);
  EXPECT_FALSE(DesignTokens::shared().environment().dark) << "opens light while it waits";
  EXPECT_EQ(appearance.awaited(), 3);
  QSignalSpy applied(&appearance, &DesktopAppearance::lateAnswerApplied);
  for (int i = 0; i < 100 && appearance.awaited() > 0; ++i) applied.wait(100);
  EXPECT_EQ(appearance.awaited(), 0);
  EXPECT_TRUE(DesignTokens::shared().environment().dark);
  EXPECT_TRUE(DesignTokens::shared().environment().increasedContrast);
  EXPECT_TRUE(DesignTokens::shared().reduceMotion());
}

// A change the portal says before its late answer is newer than that answer: it stays.
TEST_F(DesktopAppearanceLate, AChangeHeardBeforeTheLateAnswerWins) {
  SlowPortal portal(portalBus_, 2000, kDarkAndStill);
  serve(portal);
  DesktopAppearance appearance(nullptr, app_, 50, 10000);
  // Said until a listener on the program's connection hears it, long before the answers come:
  // a change said before the bus knows who owns the portal's name reaches no one.
  ChangesHeard heard;
  ASSERT_TRUE(app_.connect(QStringLiteral("org.freedesktop.portal.Desktop"),
                           QStringLiteral("/org/freedesktop/portal/desktop"),
                           QStringLiteral("org.freedesktop.portal.Settings"),
                           QStringLiteral("SettingChanged"), &heard,
                           SLOT(changed(QString, QString, QDBusVariant))))
      << app_.lastError().message().toStdString();
  for (int i = 0; i < 100 && heard.count == 0; ++i) {
    portal.announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                    QVariant::fromValue(2u));
    QTest::qWait(10);
  }
  ASSERT_GT(heard.count, 0);
  EXPECT_GT(appearance.awaited(), 0) << "the answers came before the change";
  QSignalSpy applied(&appearance, &DesktopAppearance::lateAnswerApplied);
  for (int i = 0; i < 100 && appearance.awaited() > 0; ++i) applied.wait(100);
  EXPECT_EQ(appearance.awaited(), 0);
  EXPECT_FALSE(DesignTokens::shared().environment().dark) << "the change said light";
  EXPECT_TRUE(DesignTokens::shared().environment().increasedContrast);
}

// No portal at all is not a late one: nothing is asked again, and the window stays light.
TEST_F(DesktopAppearanceLate, NoPortalIsNotWaitedFor) {
  DesktopAppearance appearance(nullptr, app_, 2000, 10000);
  EXPECT_EQ(appearance.awaited(), 0);
  EXPECT_FALSE(DesignTokens::shared().environment().dark);
}

}  // namespace
}  // namespace norl

#include "DesktopAppearanceTest.moc"
