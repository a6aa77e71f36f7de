// Every app test runs inside one QGuiApplication on the offscreen platform with the software
// scene graph, in Europe/Berlin (a zone with a daylight-saving change) and a fixed locale.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <memory>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "app/design/Token.h"
#include "app/state/mail/MailBodies.h"

namespace {

class QtTestApp : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    runtime_ = std::make_unique<QTemporaryDir>();
    setenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit().constData(), 1);
    // The store's default folder (instructions file) stays out of the owner's data too.
    data_ = std::make_unique<QTemporaryDir>();
    setenv("XDG_DATA_HOME", data_->path().toLocal8Bit().constData(), 1);
    // Settings written by tests stay out of the owner's folders.
    QStandardPaths::setTestModeEnabled(true);
    // Message bodies: their scheme and the web engine come before the application object; the
    // tests run as root, where the browser's sandbox cannot start.
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    norl::MailBodies::prepareEngine();
    QtWebEngineQuick::initialize();
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    QGuiApplication::setOrganizationName(QStringLiteral("NorlTests"));
    QGuiApplication::setApplicationName(QStringLiteral("norl-app-tests"));
    norl::F::loadInterfaceFont();
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "norl_app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QTemporaryDir> runtime_;
  std::unique_ptr<QTemporaryDir> data_;
  std::unique_ptr<QGuiApplication> app_;
};

const ::testing::Environment* const kQtApp = ::testing::AddGlobalTestEnvironment(new QtTestApp);

}  // namespace
