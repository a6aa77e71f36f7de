#pragma once

// The web views that show message bodies, one keeper per QML engine. A message view asks for a
// web view and gives it back; the keeper makes it in a QML context of its own (not the message
// view's) and owns it until it is deleted. The web engine can still deliver a navigation to a
// view after the message view that showed it is gone (its first load on its way, a page being
// closed); the view must then still have its engine to answer it. A view given back refuses every
// navigation, stops, leaves the window, and is deleted from the event loop; those left when the
// engine goes are deleted with the keeper, before anything else can reach them.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlComponent>

#include "app/state/mail/MailBody.h"

class QQmlEngine;
class QJSEngine;
class QQuickItem;

namespace norl {

class BodyViews : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The keeper of that engine, made the first time it is asked for; the engine owns it.
  static BodyViews& of(QQmlEngine& engine);
  static BodyViews* create(QQmlEngine* qml, QJSEngine* js);

  // A web view showing `body`, filling `frame`; null when it cannot be made.
  Q_INVOKABLE QQuickItem* show(QQuickItem* frame, norl::MailBody* body);
  // Gives a view back; a view this keeper did not make is left alone.
  Q_INVOKABLE void drop(QQuickItem* view);

  // How many views this keeper holds, given back ones not yet deleted included, for tests.
  [[nodiscard]] int held() const;

 private:
  explicit BodyViews(QQmlEngine& engine);
  QQmlComponent component_;
};

}  // namespace norl
