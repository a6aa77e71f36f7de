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
  explicit ReaderFocus(QObject* parent = nullptr);

  // Tells a listening reader that its focus moved to `item`: the reader speaks it while the
  // keyboard stays where it is. Does nothing while no reader listens.
  Q_INVOKABLE void follow(QQuickItem* item);
  // Tells a listening reader that the item is now selected or not (a row the keys select): the
  // accessible attached property changes the state without telling the reader.
  Q_INVOKABLE void tellSelected(QQuickItem* item, bool selected);
  // Has a listening reader say `text` once (a place switched to, a conversation opened, a toast
  // that came up): an Announcer in the window speaks it. Does nothing while no reader listens.
  Q_INVOKABLE void announce(const QString& text);
  // How long (milliseconds) the program has told the reader nothing, moves aside: the Announcer
  // waits for such a lull, so its notification comes after the burst a change sends and not
  // inside it, where a busy reader drops it.
  Q_INVOKABLE int quietFor() const;

 Q_SIGNALS:
  void announced(const QString& text);
};

}  // namespace norl
