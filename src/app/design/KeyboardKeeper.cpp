#include "app/design/KeyboardKeeper.h"

#include <QQuickWindow>
#include <QTimer>

#include <cmath>
#include <functional>
#include <limits>

namespace norl {

namespace {

// The gap between two ranges, zero when they overlap.
qreal gap(qreal from1, qreal to1, qreal from2, qreal to2) {
  if (to1 < from2) return from2 - to1;
  if (to2 < from1) return from1 - to2;
  return 0;
}

}  // namespace

KeyboardKeeper::KeyboardKeeper(QObject* parent) : QObject(parent) {}

void KeyboardKeeper::setRegion(QQuickItem* region) {
  if (region_ == region) return;
  if (region_) disconnect(region_, nullptr, this, nullptr);
  region_ = region;
  if (region_) connect(region_, &QQuickItem::windowChanged, this, &KeyboardKeeper::watchWindow);
  watchWindow();
  Q_EMIT regionChanged();
}

void KeyboardKeeper::watchWindow() {
  disconnect(windowFocus_);
  window_ = region_ ? region_->window() : nullptr;
  if (window_)
    windowFocus_ =
        connect(window_, &QQuickWindow::activeFocusItemChanged, this, &KeyboardKeeper::focusMoved);
}

bool KeyboardKeeper::inRegion(const QQuickItem* item) const {
  return item && region_ && (item == region_ || region_->isAncestorOf(item));
}

QQuickItem* KeyboardKeeper::innerScope(const QQuickItem* item) const {
  for (QQuickItem* up = item ? item->parentItem() : nullptr; up && up != region_;
       up = up->parentItem())
    if (up->isFocusScope()) return up;
  return nullptr;
}

QQuickItem* KeyboardKeeper::frameOf(const QQuickItem* item) const {
  for (QQuickItem* up = item ? item->parentItem() : nullptr; up && up != region_;
       up = up->parentItem())
    if (up->parentItem() && up->parentItem()->inherits("QQuickFlickable")) return up;
  return region_;
}

bool KeyboardKeeper::heldLive() const {
  return held_ && held_->isVisible() && held_->isEnabled();
}

void KeyboardKeeper::focusMoved() {
  QQuickItem* item = window_ ? window_->activeFocusItem() : nullptr;
  watchFocus(item);
  if (item && item == held_) return;
  // A menu or pop-up opened over the page: the control that opened it still counts (a level
  // menu's "Revoke access" takes its row away).
  for (QQuickItem* up = item; up; up = up->parentItem())
    if (up->inherits("QQuickOverlay")) return;
  const bool control = item && item->activeFocusOnTab() && item->isVisible() && item->isEnabled();
  if (control && inRegion(item)) {
    track(item);
    return;
  }
  // Elsewhere (a sheet over the window, another part of it): the owner's place in the region is
  // kept for when the keyboard comes back or is dropped. Put down by Qt on a container or
  // nowhere, after the control that had it went: handed on.
  if (!control && !heldLive()) lost();
}

void KeyboardKeeper::watchFocus(QQuickItem* item) {
  for (auto* c : {&focusVisible_, &focusEnabled_, &focusGone_}) disconnect(*c);
  if (!item || item == held_) return;
  focusVisible_ = connect(item, &QQuickItem::visibleChanged, this, [this, item] {
    if (!item->isVisible()) lost();
  });
  focusEnabled_ = connect(item, &QQuickItem::enabledChanged, this, [this, item] {
    if (!item->isEnabled()) lost();
  });
  focusGone_ = connect(item, &QObject::destroyed, this, &KeyboardKeeper::lost);
}

void KeyboardKeeper::track(QQuickItem* item) {
  for (auto* c : {&heldVisible_, &heldEnabled_, &heldGone_}) disconnect(*c);
  // A row whose list hands the keyboard on itself when it leaves: nothing to keep.
  if (item && item->property("handsOnItsKeyboard").toBool()) {
    held_ = nullptr;
    placeKnown_ = false;
    pagePlace_.reset();
    return;
  }
  held_ = item;
  if (!item) return;
  placeKnown_ = true;
  heldFrame_ = frameOf(item);
  heldPlace_ = item->mapRectToItem(heldFrame_, item->boundingRect());
  heldScope_ = innerScope(item);
  heldInSheet_ = heldScope_ != nullptr;
  if (!heldInSheet_) {
    pagePlace_ = heldPlace_;
    pageFrame_ = heldFrame_;
  }
  const QVariant reason = item->property("focusReason");
  heldReason_ =
      reason.isValid() ? static_cast<Qt::FocusReason>(reason.toInt()) : Qt::TabFocusReason;
  heldVisible_ = connect(item, &QQuickItem::visibleChanged, this, [this] {
    if (held_ && !held_->isVisible()) lost();
  });
  heldEnabled_ = connect(item, &QQuickItem::enabledChanged, this, [this] {
    if (held_ && !held_->isEnabled()) lost();
  });
  heldGone_ = connect(item, &QObject::destroyed, this, &KeyboardKeeper::lost);
}

void KeyboardKeeper::lost() {
  // Where it stands now (a scroll may have moved it since it took the keyboard).
  if (held_ && heldFrame_) {
    heldPlace_ = held_->mapRectToItem(heldFrame_, held_->boundingRect());
    if (!heldInSheet_) pagePlace_ = heldPlace_;
  }
  if (pending_ || !placeKnown_) return;
  pending_ = true;
  // Once the change that hid it has shown what takes its place.
  QTimer::singleShot(0, this, &KeyboardKeeper::handOn);
}

void KeyboardKeeper::handOn() {
  pending_ = false;
  if (!region_ || !window_ || !region_->isVisible() || !placeKnown_) return;
  QQuickItem* now = window_->activeFocusItem();
  // The control that has it now may be the one it was taken from, given back to it by a sheet
  // that closed: kept there while it can take it.
  const bool dropped = !now || now == window_->contentItem() || (now == held_ && !heldLive()) ||
                       !now->isVisible() || !now->isEnabled() || now->isAncestorOf(region_) ||
                       (inRegion(now) && !now->activeFocusOnTab());
  if (!dropped) return;
  QQuickItem* target = nullptr;
  if (heldLive() && now != held_)
    target = held_;  // the keyboard went elsewhere and was dropped there: back to the owner's place
  else if (heldInSheet_ && heldScope_ && heldScope_->isVisible())
    target =
        replacementFor(heldPlace_, heldFrame_ ? heldFrame_.data() : region_.data(), heldScope_);
  else if (!heldInSheet_)
    target = replacementFor(heldPlace_, heldFrame_ ? heldFrame_.data() : region_.data(), region_);
  else if (pagePlace_)
    target = replacementFor(*pagePlace_, pageFrame_ ? pageFrame_.data() : region_.data(), region_);
  if (target) target->forceActiveFocus(heldReason_);
}

QQuickItem* KeyboardKeeper::replacementFor(const QRectF& where, QQuickItem* frame,
                                           QQuickItem* within) const {
  if (!within || !frame) return nullptr;
  QQuickItem* best = nullptr;
  qreal bestLine = std::numeric_limits<qreal>::max();
  qreal bestSide = bestLine;
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible() || child == held_) continue;
      if (child->activeFocusOnTab() && child->isEnabled() && child->width() > 0 &&
          child->height() > 0) {
        const QRectF box = child->mapRectToItem(frame, child->boundingRect());
        const qreal line = gap(where.top(), where.bottom(), box.top(), box.bottom());
        const qreal side = gap(where.left(), where.right(), box.left(), box.right()) +
                           std::abs(box.center().x() - where.center().x()) / 1000;
        if (line < bestLine || (line == bestLine && side < bestSide)) {
          best = child;
          bestLine = line;
          bestSide = side;
        }
      }
      visit(child);
    }
  };
  visit(within);
  return best;
}

}  // namespace norl
