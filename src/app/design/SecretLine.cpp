/*
 * Presents a text entry to a screen reader as a password field whose text is a run of bullets. The
 * first item constructed installs an accessibility factory, which wraps a SecretLine in an
 * interface object when Qt asks for one. That object keeps no text of its own: it asks the item,
 * and the item asks the entry for its length and caret by property name. In the other direction
 * the entry's change signals reach two slots, which turn them into accessibility events while a
 * reader is active. The last bullets seen are kept so that an update can give both the old and the
 * new text.
 */
#include "app/design/SecretLine.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickWindow>

#include <algorithm>
#include <mutex>

namespace norl {

namespace {

constexpr QChar kBullet(0x2022);

// The accessible interface of a SecretLine: an editable password text with no children, whose
// text is the bullets.
class SecretLineAccessible final : public QAccessibleObject, public QAccessibleTextInterface {
 public:
  explicit SecretLineAccessible(SecretLine* line) : QAccessibleObject(line) {}

  // The cast needs no check because secretLineFactory() makes this object only for a SecretLine.
  [[nodiscard]] SecretLine* line() const { return static_cast<SecretLine*>(object()); }

  QWindow* window() const override { return line()->window(); }
  // The nearest item above that a reader finds, or the window.
  QAccessibleInterface* parent() const override {
    // The walk up stops at the window's content item, so an item with no accessible ancestor below
    // it is placed directly under the window. Without a window the result can be null.
    QQuickItem* content = line()->window() ? line()->window()->contentItem() : nullptr;
    for (QQuickItem* up = line()->parentItem(); up; up = up->parentItem()) {
      if (up == content) break;
      if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) return found;
    }
    return line()->window() ? QAccessible::queryAccessibleInterface(line()->window()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        return line()->accessibleText("name");
      case QAccessible::Description:
        return line()->accessibleText("description");
      case QAccessible::Value:
        return line()->shown();
      default:
        return {};
    }
  }
  // Text written by a reader is dropped; what it can change is the caret, through
  // setCursorPosition().
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    SecretLine* l = line();
    if (!l->window()) return {};
    // Scene coordinates are relative to the window, so the corner still has to go through
    // mapToGlobal() to become a screen position.
    const QRectF inScene = l->mapRectToScene(QRectF(0, 0, l->width(), l->height()));
    return QRect(l->window()->mapToGlobal(inScene.topLeft().toPoint()), inScene.size().toSize());
  }
  QAccessible::Role role() const override { return QAccessible::EditableText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    SecretLine* l = line();
    QQuickItem* input = l->input();
    s.focusable = true;
    s.editable = true;
    s.passwordEdit = true;
    s.selectableText = false;
    // Focus is read from the entry, not from this item; with no entry set it is false.
    s.focused = input && input->hasActiveFocus();
    s.invisible = !l->isVisible();
    s.disabled = !l->isEnabled();
    if (l->window() && !QRectF(0, 0, l->window()->width(), l->window()->height())
                            .intersects(l->mapRectToScene(l->boundingRect())))
      s.offscreen = true;
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast to the text base comes before the conversion to void*, because with two base
    // classes that base need not lie at the object's own address. Other interfaces, the editable
    // text one included, get null.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return nullptr;
  }

  // The text interface, over the bullets. A bullet run has no words or lines: every boundary
  // but a character's is the whole run.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return line()->caret(); }
  void setCursorPosition(int position) override { line()->setCaret(position); }
  QString text(int start, int end) const override {
    // The end is exclusive: 1 and 4 give mid(1, 3), at most three bullets. Start 0 with end -1
    // gives mid(0, -1), which is the whole run.
    return line()->shown().mid(start, end - start);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                       int* end) const override {
    return around(offset, boundary, start, end);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                           int* end) const override {
    // For characters, offset 3 gives the bullet at 2 with the range 2 to 3. For wider boundaries
    // nothing comes before the run, so the range is empty at 0.
    if (boundary == QAccessible::CharBoundary) return around(offset - 1, boundary, start, end);
    *start = *end = 0;
    return {};
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                          int* end) const override {
    if (boundary == QAccessible::CharBoundary) return around(offset + 1, boundary, start, end);
    *start = *end = characterCount();
    return {};
  }
  int characterCount() const override { return static_cast<int>(line()->shown().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QString around(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const {
    const int count = characterCount();
    // With five bullets, offsets 5 and 7 both give an empty range at 5, and offset -1 gives one at
    // 0. The steps by one in textBeforeOffset() and textAfterOffset() rely on this at the ends of
    // the run.
    if (offset < 0 || offset >= count) {
      *start = *end = std::clamp(offset, 0, count);
      return {};
    }
    if (boundary == QAccessible::CharBoundary) {
      *start = offset;
      *end = offset + 1;
      return QString(kBullet);
    }
    *start = 0;
    *end = count;
    return line()->shown();
  }
};

QAccessibleInterface* secretLineFactory(const QString&, QObject* object) {
  // Null for any other object lets Qt go on to the factories installed earlier.
  if (auto* line = qobject_cast<SecretLine*>(object)) return new SecretLineAccessible(line);
  return nullptr;
}

}  // namespace

SecretLine::SecretLine(QQuickItem* parent) : QQuickItem(parent) {
  // After Qt Quick's own factory, so it is asked first.
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(&secretLineFactory); });
}

void SecretLine::setInput(QQuickItem* input) {
  if (input == input_) return;
  // The old entry may live on, and its signals would otherwise still be told as changes of this
  // item.
  if (input_) disconnect(input_, nullptr, this, nullptr);
  input_ = input;
  if (input_) {
    // A text input's signals, by name: its class is not public.
    connect(input_, SIGNAL(textChanged()), this, SLOT(lengthChanged()));
    connect(input_, SIGNAL(cursorPositionChanged()), this, SLOT(caretMoved()));
  }
  // Starts the comparison in lengthChanged() from the new entry's length, so its first edit is not
  // measured against the old entry. The switch itself sends no text event.
  told_ = shown();
  Q_EMIT inputChanged();
}

QString SecretLine::shown() const {
  if (!input_) return {};
  // A property the entry lacks reads as 0, which gives an empty string.
  return QString(input_->property("length").toInt(), kBullet);
}

int SecretLine::caret() const {
  return input_ ? input_->property("cursorPosition").toInt() : 0;
}

void SecretLine::setCaret(int position) {
  if (input_) input_->setProperty("cursorPosition", position);
}

QString SecretLine::accessibleText(const char* property) const {
  for (QObject* child : children())
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
      return child->property(property).toString();
  return {};
}

void SecretLine::lengthChanged() {
  const QString now = shown();
  // Bullet runs differ only in length, so four characters replaced by four others end here without
  // an event.
  if (now == told_) return;
  const QString before = told_;
  told_ = now;
  // told_ is already up to date here, so a reader that starts later gets the right old text with
  // the next change.
  if (!QAccessible::isActive()) return;
  // The whole run is told as replaced from position 0: typing a fourth character sends three
  // bullets as the old text and four as the new.
  QAccessibleTextUpdateEvent event(this, 0, before, now);
  QAccessible::updateAccessibility(&event);
}

void SecretLine::caretMoved() {
  if (!QAccessible::isActive()) return;
  QAccessibleTextCursorEvent event(this, caret());
  QAccessible::updateAccessibility(&event);
}

}  // namespace norl
