#pragma once

// Where the selected event is drawn, for the calendar card that places the event panel beside it.
// A block or row that shows the selected event reports itself with its order on the screen (day
// column, then position); of all reports the one first in that order wins, so an event drawn in
// two day columns is anchored at its first block. The rectangle is the reporter's bounds mapped
// into `target`, followed on every frame while the reporter moves (scrolling, resizing).

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>

#include <vector>

namespace norl {

class SelectedEventAnchor : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(bool present READ present NOTIFY rectChanged)
  Q_PROPERTY(QRectF rect READ rect NOTIFY rectChanged)

 public:
  explicit SelectedEventAnchor(QObject* parent = nullptr);

  [[nodiscard]] QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* target);
  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] QRectF rect() const { return rect_; }

  // `item` shows the selected event; lower `order` wins.
  Q_INVOKABLE void report(QQuickItem* item, double order);
  // `item` no longer shows it (unselected or gone).
  Q_INVOKABLE void withdraw(QQuickItem* item);
  // Maps the winning reporter again.
  Q_INVOKABLE void update();

 Q_SIGNALS:
  void targetChanged();
  void rectChanged();

 private:
  struct Report {
    QPointer<QQuickItem> item;
    double order = 0;
  };
  void followWindow();

  QPointer<QQuickItem> target_;
  QMetaObject::Connection frames_;
  std::vector<Report> reports_;
  bool present_ = false;
  QRectF rect_;
};

}  // namespace norl
