#pragma once

// The windows of a launch: the main window (root view and menu bar), the settings window, the
// tray item of a normal launch, and the rules for closing: a normal launch hides its windows and
// keeps running; a demo launch quits when its main window closes.

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QString>
#include <QWindow>

#include <memory>

namespace norl {

class AppEnvironment;
class MenuCommands;
class TrayIcon;

class NorlApp : public QObject {
  Q_OBJECT

 public:
  NorlApp(AppEnvironment& env, bool demo, QObject* parent = nullptr);
  ~NorlApp() override;

  // Shows the main window (made again when it was closed) and brings it to the front.
  void showMain();

  // After the main window's next frame, makes each view the owner has not seen yet (the places
  // not shown, the settings window's content) out of sight, a few milliseconds at a time between
  // frames: its first showing then finds its code linked to the engine and its fonts and symbols
  // loaded. A place is dropped again once laid out; the settings content is kept in the settings
  // window, made hidden, whose helpers stay idle until it shows. A view the owner opens
  // meanwhile is skipped.
  void warmUpViews();

 public Q_SLOTS:
  void showSettings();
  void quit();

 public:
  // A norl:// URL from the system or a second launch: the sign-in callbacks that wait for it.
  void openUrl(const QString& url);

  [[nodiscard]] QWindow* mainWindow() const;
  [[nodiscard]] QQmlEngine& engine() { return engine_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 Q_SIGNALS:
  // The warm-up has made and dropped every view it meant to, or stopped.
  void viewsWarmed();

 private:
  class WarmUp;

  // A window of `type` holding `view`, or a new view of its kind when none is given.
  QWindow* makeWindow(const char* type, bool settings, QQuickItem* view = nullptr);
  // The settings window, hidden, around content made ahead.
  void keepSettingsView(QQuickItem* view);

  AppEnvironment& env_;
  bool demo_;
  QQmlEngine engine_;
  // Drives the engine's asynchronous creation once the warm-up set it up; gone before the engine.
  std::unique_ptr<QQmlIncubationController> slices_;
  MenuCommands* commands_ = nullptr;
  QPointer<QWindow> main_;
  QPointer<QWindow> settings_;
  std::unique_ptr<WarmUp> warmUp_;
};

}  // namespace norl
