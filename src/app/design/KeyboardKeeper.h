#pragma once

// Keeps the keyboard in a region of the window when the control that has it goes away on its own
// action: a button that hides itself once pressed ("Turn on" giving way to a level menu), one
// that is disabled while it waits, or a row made anew. Qt leaves the keyboard on the hidden
// control, or drops it onto a container, where Tab and a screen reader lose the owner's place;
// the keeper gives it to the control that now stands where the old one stood (its replacement,
// else its nearest neighbour), so the reader hears where the keyboard is. The same when a sheet
// over the window closes after the control that opened it went. A control whose list
// hands its keyboard on itself says so with a `handsOnItsKeyboard` property set to true.

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>

#include <optional>

class QQuickWindow;

namespace norl {

class KeyboardKeeper : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The page or view whose controls it watches (sheets inside it included).
  Q_PROPERTY(QQuickItem* region READ region WRITE setRegion NOTIFY regionChanged)

 public:
  explicit KeyboardKeeper(QObject* parent = nullptr);

  [[nodiscard]] QQuickItem* region() const { return region_; }
  void setRegion(QQuickItem* region);

  // The control of `within` that takes the keyboard in place of one that stood at `where` (in
  // `frame`'s coordinates): a visible, enabled Tab stop, the one on the same line first, then
  // the nearest; null when there is none.
  [[nodiscard]] QQuickItem* replacementFor(const QRectF& where, QQuickItem* frame,
                                           QQuickItem* within) const;

 Q_SIGNALS:
  void regionChanged();

 private:
  void watchWindow();
  void focusMoved();
  // Watches the item with the keyboard, wherever it is, for going away.
  void watchFocus(QQuickItem* item);
  [[nodiscard]] bool heldLive() const;
  void lost();
  void handOn();
  [[nodiscard]] bool inRegion(const QQuickItem* item) const;
  // The innermost focus scope (a sheet) between the item and the region, or null.
  [[nodiscard]] QQuickItem* innerScope(const QQuickItem* item) const;
  // The item that carries the control's place through scrolls: the content of the scroll area
  // or list it is in, else the region.
  [[nodiscard]] QQuickItem* frameOf(const QQuickItem* item) const;
  void track(QQuickItem* item);

  QPointer<QQuickItem> region_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection windowFocus_;
  // The control with the keyboard, where it stands and the sheet it is in.
  QPointer<QQuickItem> held_;
  QRectF heldPlace_;
  QPointer<QQuickItem> heldFrame_;
  QPointer<QQuickItem> heldScope_;
  bool heldInSheet_ = false;
  Qt::FocusReason heldReason_ = Qt::TabFocusReason;
  QMetaObject::Connection heldVisible_, heldEnabled_, heldGone_;
  QMetaObject::Connection focusVisible_, focusEnabled_, focusGone_;
  // Whether the region has a place to hand the keyboard back to.
  bool placeKnown_ = false;
  // Where the last control outside every sheet stood: a sheet that closes with its opener gone
  // gives the keyboard back near there.
  std::optional<QRectF> pagePlace_;
  QPointer<QQuickItem> pageFrame_;
  bool pending_ = false;
};

}  // namespace norl
