#include "app/state/shared/AppContext.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QScreen>

#include "app/state/mail/FailedSendNotice.h"
#include "app/state/shared/Composition.h"
#include "app/state/shell/MainWindowRules.h"

namespace norl {

AppContext& AppContext::shared() {
  static AppContext* context = new AppContext();  // lives as long as the process
  return *context;
}

AppContext* AppContext::create(QQmlEngine*, QJSEngine*) {
  AppContext* context = &shared();
  QJSEngine::setObjectOwnership(context, QJSEngine::CppOwnership);
  return context;
}

void AppContext::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  if (env_) disconnect(env_, nullptr, this, nullptr);
  env_ = env;
  if (env) {
    connect(env, &QObject::destroyed, this, [this] { Q_EMIT envChanged(); });
    // The main window's environment tells failed new messages, once for all its views.
    FailedSendNotice::attach(*env);
  }
  Q_EMIT envChanged();
}

namespace {

// The room the window's screen leaves it; empty when there is no screen.
QRect screenArea(const QQuickWindow& window) {
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// The size the window must fit in; none on the offscreen platform, whose screen is a stand-in of
// no particular size.
QSize roomFor(const QQuickWindow& window) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return {};
  return screenArea(window).size();
}

void apply(QQuickWindow& window, const WindowPlan& plan) {
  window.setMinimumSize(plan.minimum);
  if (plan.resize) window.resize(*plan.resize);
  // Best effort: some compositors place windows themselves.
  if (plan.centre) {
    if (const QRect area = screenArea(window); !area.isEmpty())
      window.setPosition(area.center() - QPoint(window.width() / 2, window.height() / 2));
  }
}

}  // namespace

void AppContext::attachMainWindow(QQuickWindow* window, bool firstRun) {
  if (!window || window == mainWindow_) return;
  mainWindow_ = window;
  // The window is see-through where the compositor allows, so the glass shows behind the content.
  window->setColor(Qt::transparent);
  apply(*window, MainWindowRules::onNewWindow(firstRun, window->size(), roomFor(*window)));
  Q_EMIT mainWindowChanged();
}

void AppContext::fitSettingsWindow(QQuickWindow& window) {
  const WindowPlan plan = MainWindowRules::onSettingsWindow(roomFor(window));
  // Its width is fixed: the least is also the most.
  window.setMaximumWidth(plan.minimum.width());
  apply(window, plan);
}

void AppContext::commitComposition() {
  norl::commitComposition();
}

void AppContext::firstRunSwitched(bool active) {
  if (!mainWindow_) return;
  apply(*mainWindow_, MainWindowRules::onFirstRunSwitch(active, roomFor(*mainWindow_)));
}

}  // namespace norl
