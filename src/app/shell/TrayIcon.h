#pragma once

// The tray item of a normal launch: its icon carries the badge count, its menu says how many
// things are the owner's turn and offers "Open Norl" and "Quit Norl".

#include <QImage>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app/state/shared/AppEnvironment.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace norl {

class TrayIcon : public QObject, public BadgeSink {
  Q_OBJECT

 public:
  // openMain brings the main window back and to the front.
  explicit TrayIcon(std::function<void()> openMain, QObject* parent = nullptr);
  ~TrayIcon() override;

  // The environment whose counts the menu's first line reads.
  void follow(AppEnvironment& env);
  void setBadge(std::optional<int> count) override;

  // "All clear", "1 thing is your turn", "3 things are your turn".
  [[nodiscard]] static QString countLine(int count);
  // The tray symbol, square as the tray draws it, with the count on a badge at its lower right
  // (none below 1).
  [[nodiscard]] static QImage icon(std::optional<int> count, int size = 22);
  // What the badge reads: the count, or "99+" past what fits at the tray's size.
  [[nodiscard]] static QString badgeText(int count);

 private:
  void refreshLine();

  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* line_ = nullptr;
  QPointer<AppEnvironment> env_;
};

}  // namespace norl
