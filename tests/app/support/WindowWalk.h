#pragma once

// Walking a live window as an owner does: its items by name or type (sheets and menus included,
// which live in the window's overlay), where the keyboard is, and letting bindings settle.

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <functional>

namespace norl::walk {

// Lets bindings, deferred calls and layouts run.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The first visible item below the window's root that the test accepts.
inline QQuickItem* findWhere(QQuickWindow& window, const std::function<bool(QQuickItem*)>& test) {
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
    for (QQuickItem* child : item->childItems()) {
      if (child->isVisible() && test(child)) return child;
      if (QQuickItem* found = walk(child)) return found;
    }
    return nullptr;
  };
  return walk(window.contentItem());
}

// The visible item of that name.
inline QQuickItem* find(QQuickWindow& window, const QString& name) {
  return findWhere(window, [&](QQuickItem* item) { return item->objectName() == name; });
}

// Whether the item is of the QML type (a component file of the module) or a subtype of it.
inline bool isType(QObject* item, const QString& type) {
  for (const QMetaObject* m = item->metaObject(); m; m = m->superClass())
    if (QString::fromLatin1(m->className()).startsWith(type + QStringLiteral("_QMLTYPE")))
      return true;
  return false;
}

// The first visible item of that QML type.
inline QQuickItem* findType(QQuickWindow& window, const QString& type) {
  return findWhere(window, [&](QQuickItem* item) { return isType(item, type); });
}

// Whether the keyboard is in the item or below it.
inline bool hasFocusIn(QQuickWindow& window, const QQuickItem* item) {
  for (QQuickItem* f = window.activeFocusItem(); f; f = f->parentItem())
    if (f == item) return true;
  return false;
}

}  // namespace norl::walk
