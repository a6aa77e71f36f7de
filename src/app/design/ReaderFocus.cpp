#include "app/design/ReaderFocus.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QQuickItem>

namespace norl {

namespace {
QElapsedTimer& sinceStart() {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  return clock;
}
qint64 lastTold = 0;

// Notes when the program last told a reader something, then hands the event on as Qt does
// without a handler. Moves are left out: a reader does not act on them, and a glide sends them
// every frame.
void noteAndPass(QAccessibleEvent* event) {
  if (event->type() != QAccessible::LocationChanged) lastTold = sinceStart().elapsed();
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&noteAndPass);
}
}  // namespace

void ReaderFocus::follow(QQuickItem* item) {
  if (!item || !QAccessible::isActive()) return;
  QAccessibleEvent event(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

void ReaderFocus::announce(const QString& text) {
  if (text.isEmpty() || !QAccessible::isActive()) return;
  static bool watching = false;
  if (!watching) {
    // Put in place once, while a reader listens; a handler put in place before is left alone.
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&noteAndPass);
    if (previous) QAccessible::installUpdateHandler(previous);
    lastTold = sinceStart().elapsed();
    watching = true;
  }
  Q_EMIT announced(text);
}

int ReaderFocus::quietFor() const {
  return static_cast<int>(sinceStart().elapsed() - lastTold);
}

}  // namespace norl
