#include "app/design/ReaderFocus.h"

#include <QAccessible>
#include <QQuickItem>

namespace norl {

void ReaderFocus::follow(QQuickItem* item) {
  if (!item || !QAccessible::isActive()) return;
  QAccessibleEvent event(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

}  // namespace norl
