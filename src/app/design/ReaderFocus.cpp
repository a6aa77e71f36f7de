#include "app/design/ReaderFocus.h"

#include <QAccessible>
#include <QQuickItem>

namespace norl {

void ReaderFocus::follow(QQuickItem* item) {
  if (!item || !QAccessible::isActive()) return;
  QAccessibleEvent event(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

void ReaderFocus::announce(const QString& text) {
  if (text.isEmpty() || !QAccessible::isActive()) return;
  Q_EMIT announced(text);
}

}  // namespace norl
