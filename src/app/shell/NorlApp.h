#pragma once

// The windows of a launch: the main window (root view and menu bar), the settings window, the
// tray item of a normal launch, and the rules for closing: a normal launch hides its windows and
// keeps running; a demo launch quits when its main window closes.

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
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

 public Q_SLOTS:
  void showSettings();
  void quit();

 public:
  // A norl:// URL from the system or a second launch: the sign-in callbacks that wait for it.
  void openUrl(const QString& url);

  [[nodiscard]] QWindow* mainWindow() const;
  [[nodiscard]] QQmlEngine& engine() { return engine_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow* makeWindow(const char* type, bool settings);

  AppEnvironment& env_;
  bool demo_;
  QQmlEngine engine_;
  MenuCommands* commands_ = nullptr;
  QPointer<QWindow> main_;
  QPointer<QWindow> settings_;
};

}  // namespace norl
