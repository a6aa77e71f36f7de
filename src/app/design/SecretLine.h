#pragma once

// A one-line entry for a secret (a password, a token) as a screen reader finds it: a password
// text holding a bullet for each character typed, never the characters. The entry itself is the
// item's `input`, a text input laid inside it that carries no accessible properties of its own,
// so nothing of it reaches the accessibility bus: its focus is told as this item's, and the text
// updates it would send find no editable text to go to. The item's own accessible properties
// (its role left as a plain client, so no update of the entry is ever sent for it) name it.

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>
#include <QString>

namespace norl {

class SecretLine : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* input READ input WRITE setInput NOTIFY inputChanged)

 public:
  explicit SecretLine(QQuickItem* parent = nullptr);

  [[nodiscard]] QQuickItem* input() const { return input_; }
  void setInput(QQuickItem* input);
  // What a reader gets for the text: a bullet for each character of the entry.
  [[nodiscard]] QString shown() const;
  // The entry's caret, for a reader.
  [[nodiscard]] int caret() const;
  void setCaret(int position);
  // The name and description set on the item's accessible properties.
  [[nodiscard]] QString accessibleText(const char* property) const;

 Q_SIGNALS:
  void inputChanged();

 private Q_SLOTS:
  // Tells a reader the bullets changed, or where the caret went.
  void lengthChanged();
  void caretMoved();

 private:
  QPointer<QQuickItem> input_;
  QString told_;
};

}  // namespace norl
