/*
 * Keeps the rectangle of one reported item, in the target's coordinates. Items report themselves
 * with an order and the lowest order wins; update() recomputes the result after each report,
 * withdrawal or target change and on each frame of the target's window, so movement and scrolling
 * are followed.
 */
#include "app/state/calendar/SelectedEventAnchor.h"

#include <QQuickWindow>

#include <algorithm>

namespace norl {

SelectedEventAnchor::SelectedEventAnchor(QObject* parent) : QObject(parent) {}

void SelectedEventAnchor::setTarget(QQuickItem* target) {
  if (target == target_) return;
  if (target_) disconnect(target_, &QQuickItem::windowChanged, this, nullptr);
  target_ = target;
  if (target_)
    connect(target_, &QQuickItem::windowChanged, this, &SelectedEventAnchor::followWindow);
  followWindow();
  Q_EMIT targetChanged();
  update();
}

void SelectedEventAnchor::followWindow() {
  // Drops the former window's frames first, or update() would run for both windows.
  disconnect(frames_);
  if (target_ && target_->window())
    // After the frame's polish, before it is drawn: positions are final.
    frames_ = connect(target_->window(), &QQuickWindow::afterAnimating, this,
                      &SelectedEventAnchor::update);
}

void SelectedEventAnchor::report(QQuickItem* item, double order) {
  if (!item) return;
  for (auto& r : reports_)
    if (r.item == item) {
      r.order = order;
      // update() can erase entries and leave `r` dangling, so the loop is left right after it.
      update();
      return;
    }
  reports_.push_back({item, order});
  // QPointers are already null when destroyed is emitted, so update() finds and drops the entry.
  connect(item, &QObject::destroyed, this, [this] { update(); });
  update();
}

void SelectedEventAnchor::withdraw(QQuickItem* item) {
  const auto before = reports_.size();
  std::erase_if(reports_, [item](const Report& r) { return r.item == item; });
  if (reports_.size() != before) update();
}

void SelectedEventAnchor::update() {
  std::erase_if(reports_, [](const Report& r) { return r.item.isNull(); });
  const Report* first = nullptr;
  // On equal orders the earlier report stays.
  for (const auto& r : reports_)
    if (!first || r.order < first->order) first = &r;
  bool present = false;
  QRectF rect;
  if (first && target_) {
    QQuickItem* item = first->item;
    rect = item->mapRectToItem(target_, QRectF(0, 0, item->width(), item->height()));
    present = true;
  }
  // Runs every frame, so listeners hear only real changes. Without a report or target the
  // rectangle is empty and not present.
  if (present == present_ && rect == rect_) return;
  present_ = present;
  rect_ = rect;
  Q_EMIT rectChanged();
}

}  // namespace norl
