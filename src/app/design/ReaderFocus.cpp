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

// Notes when the program last told a reader something and hands the event on as Qt does without
// a handler. A move is not noted: a reader does not act on it, and a glide sends one every frame.
// An item outside every window is not said to appear: its state tells the reader it is invisible,
// and a place's view taken apart sends dozens of these for parts a reader then finds gone, each
// costing a busy reader a round trip while the new place's events wait behind them.
void noteAndPass(QAccessibleEvent* event) {
  if (event->type() == QAccessible::ObjectShow) {
    const auto* item = qobject_cast<QQuickItem*>(event->object());
    if (item && !item->window()) return;
  }
  if (event->type() != QAccessible::LocationChanged) lastTold = sinceStart().elapsed();
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&noteAndPass);
}

// Put in place once; a handler put in place before is left alone.
void watch() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&noteAndPass);
  if (previous) QAccessible::installUpdateHandler(previous);
}
}  // namespace

ReaderFocus::ReaderFocus(QObject* parent) : QObject(parent) {
  watch();
}

void ReaderFocus::follow(QQuickItem* item) {
  if (!item || !QAccessible::isActive()) return;
  QAccessibleEvent event(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

void ReaderFocus::tellSelected(QQuickItem* item, bool selected) {
  if (!item || !QAccessible::isActive()) return;
  // The bridge turns these into the item's selected state as it stands; a state change event
  // carrying `selected` it lets pass unsaid.
  QAccessibleEvent event(item, selected ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
  QAccessible::updateAccessibility(&event);
}

void ReaderFocus::announce(const QString& text) {
  if (text.isEmpty() || !QAccessible::isActive()) return;
  Q_EMIT announced(text);
}

int ReaderFocus::quietFor() const {
  return static_cast<int>(sinceStart().elapsed() - lastTold);
}

}  // namespace norl
