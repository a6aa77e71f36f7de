#pragma once

// Where a screen reader's focus is, for a control that keeps the keyboard itself while its current
// part changes (a list whose selection the arrows move), and what it says of a change the focus
// does not show.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQuickItem;

namespace norl {

class ReaderFocus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // Tells a listening reader that its focus moved to `item`: the reader speaks it while the
  // keyboard stays where it is. Does nothing while no reader listens.
  Q_INVOKABLE void follow(QQuickItem* item);
  // Has a listening reader say `text` once (a place switched to, a conversation opened, a toast
  // that came up): an Announcer in the window speaks it. Does nothing while no reader listens.
  Q_INVOKABLE void announce(const QString& text);

 Q_SIGNALS:
  void announced(const QString& text);
};

}  // namespace norl
