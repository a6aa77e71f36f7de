#pragma once

// The main menu's commands: one table of titles, shortcuts (written in the other desktop's
// glyphs, spelled for this one by KeyLabels) and actions on the application state. The menu bar
// in QML draws the table; it keeps no state of its own.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace norl {

class AppEnvironment;

class MenuCommands : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The shell makes the menu commands")
  // Command id to its title as the state makes it now, and to its key sequence.
  Q_PROPERTY(QVariantMap titles READ titles NOTIFY menusChanged)
  Q_PROPERTY(QVariantMap shortcuts READ shortcuts CONSTANT)

 public:
  struct Command {
    QString id;
    QString menu;      // "File", "Edit", "View", "Go", "Conversation", "Calendar"
    QString glyphs;    // the shortcut as the other desktop writes it; empty for none
    bool separatorBefore = false;
  };

  explicit MenuCommands(AppEnvironment& env, QObject* parent = nullptr);

  [[nodiscard]] static const std::vector<Command>& table();
  // The shortcuts without a modifier, as typed characters.
  [[nodiscard]] static std::vector<QString> singleKeyShortcuts();

  // The title as the state makes it now ("Hide Sidebar" or "Show Sidebar").
  [[nodiscard]] QString title(const QString& id) const;
  // QKeySequence text: "⌃⌘S" gives "Ctrl+Shift+S".
  [[nodiscard]] static QString shortcut(const QString& id);
  Q_INVOKABLE void run(const QString& id);

  [[nodiscard]] QVariantMap titles() const;
  [[nodiscard]] static QVariantMap shortcuts();

  // "New Event": the hour after the present's, at most 22, on the day the calendar shows.
  [[nodiscard]] static std::optional<double> newEventStart(double presentSeconds,
                                                           double anchorSeconds);

 Q_SIGNALS:
  void menusChanged();

 private:
  QPointer<AppEnvironment> env_;
};

}  // namespace norl
