#include "app/shell/NorlApp.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/design/DesignSystem.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/MenuCommands.h"
#include "app/shell/ShellViews.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/util/Log.h"
#include "sources/SlackAuthCallbacks.h"
#include "sources/granola/GranolaAuth.h"

namespace norl {

NorlApp::NorlApp(AppEnvironment& env, bool demo, QObject* parent)
    : QObject(parent), env_(env), demo_(demo) {
  DesignSystem::install(engine_);
  commands_ = new MenuCommands(env, this);
}

NorlApp::~NorlApp() {
  delete main_.data();
  delete settings_.data();
}

QWindow* NorlApp::mainWindow() const { return main_.data(); }

QWindow* NorlApp::makeWindow(const char* type, bool settings) {
  QQmlComponent component(&engine_);
  component.setData(QByteArray("import Norl\n") + type + " {}\n",
                    QUrl(QStringLiteral("qrc:/norl-shell/Window.qml")));
  QObject* object = component.beginCreate(engine_.rootContext());
  if (!object) {
    Log::ui.error("Cannot make the window: %{public}s", component.errorString().toStdString());
    return nullptr;
  }
  if (!settings) component.setInitialProperties(object, {{"commands", QVariant::fromValue(commands_)}});
  component.completeCreate();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    return nullptr;
  }
  QString error;
  QQuickItem* view = ShellViews::create(
      engine_, settings ? ShellViews::Kind::settings : ShellViews::Kind::root, env_, &error);
  if (view) {
    // The application window's own content area, below its menu bar.
    auto* area = window->property("contentItem").value<QQuickItem*>();
    if (!area) area = window->contentItem();
    view->setParent(window);
    view->setParentItem(area);
    QQmlProperty(view, QStringLiteral("anchors.fill")).write(QVariant::fromValue(area));
  } else {
    Log::ui.error("Cannot make the view: %{public}s", error.toStdString());
  }
  window->installEventFilter(this);
  return window;
}

void NorlApp::showMain() {
  if (!main_) {
    main_ = makeWindow("NorlMainWindow", false);
    if (!main_) return;
    connect(main_, SIGNAL(settingsRequested()), this, SLOT(showSettings()));
    connect(main_, SIGNAL(quitRequested()), this, SLOT(quit()));
    KeyRouter::shared().install(&env_, main_);
  }
  main_->show();
  main_->raise();
  main_->requestActivate();
}

void NorlApp::showSettings() {
  if (!settings_) settings_ = makeWindow("NorlSettingsWindow", true);
  if (!settings_) return;
  settings_->show();
  settings_->raise();
  settings_->requestActivate();
}

void NorlApp::quit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
}

void NorlApp::openUrl(const QString& url) {
  const std::string text = url.toStdString();
  bool taken = SlackAuthCallbacks::shared().deliver(text);
  if (!taken) taken = GranolaAuth::callbacks().deliver(text);
  if (taken) showMain();
}

bool NorlApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close) return false;
  auto* window = qobject_cast<QWindow*>(watched);
  if (!window) return false;
  if (demo_ && window == main_.data()) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return false;
  }
  // Closing hides: the tray or a new launch brings the window back.
  event->ignore();
  window->hide();
  return true;
}

}  // namespace norl
