// Qt Quick Test runner for the QML components: every tst_*.qml beside this file, with the Norl
// module and its symbol images installed in the test engine.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "QmlFixture.h"
#include "SettingsHarness.h"
#include "app/design/DesignSystem.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    norl::DesignSystem::install(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("settingsHarness"),
                                              new norl::SettingsHarness(engine));
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &fixture_);
  }

 private:
  norl::QmlFixture fixture_;
};

QUICK_TEST_MAIN_WITH_SETUP(norl_app_qml, Setup)

#include "QmlTestMain.moc"
#include "moc_SettingsHarness.cpp"
