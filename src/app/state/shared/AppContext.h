#pragma once

// How every view reaches the one application state: the QML singleton App. Start-up (or the
// snapshot renderer, one scene at a time) sets its env; views read App.env and App.env.ui.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include "app/state/shared/AppEnvironment.h"

class QQmlEngine;
class QJSEngine;

namespace norl {

class AppContext : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(norl::UIState* ui READ ui NOTIFY envChanged)
  // The main window once the root view has met it; none in snapshot runs and after it closed.
  Q_PROPERTY(QQuickWindow* mainWindow READ mainWindow NOTIFY mainWindowChanged)

 public:
  // The one instance of the process; QML gets the same one.
  static AppContext& shared();
  static AppContext* create(QQmlEngine* qml, QJSEngine* js);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  [[nodiscard]] UIState* ui() const { return env_ ? env_->ui() : nullptr; }
  // The environment is not owned; it becomes none when it is destroyed.
  void setEnv(AppEnvironment* env);
  [[nodiscard]] QQuickWindow* mainWindow() const { return mainWindow_; }

  // The root view's window callback: a window met for the first time is remembered, styled and
  // sized for what it shows; the same window again changes nothing, so a redraw never undoes a
  // size the owner chose.
  Q_INVOKABLE void attachMainWindow(QQuickWindow* window, bool firstRun);
  // Sizes the settings window, once made, to fit its screen.
  static void fitSettingsWindow(QQuickWindow& window);
  // The first run started or ended while the main window is open.
  Q_INVOKABLE void firstRunSwitched(bool active);
  // Asks the shell to show the Settings window (its page follows UIState.settingsTab).
  Q_INVOKABLE void openSettings() { Q_EMIT settingsRequested(); }
  // Takes what an input method composes in the focused field into its text, before a send.
  Q_INVOKABLE static void commitComposition();

 Q_SIGNALS:
  void envChanged();
  void mainWindowChanged();
  void settingsRequested();

 private:
  AppContext() = default;
  QPointer<AppEnvironment> env_;
  QPointer<QQuickWindow> mainWindow_;
};

}  // namespace norl
