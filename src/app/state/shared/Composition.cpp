/*
 * Commits in two stages, reading the field's text again in between to learn whether the second is
 * needed.
 */
#include "app/state/shared/Composition.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QObject>
#include <QString>

namespace norl {

void commitComposition() {
  QObject* field = QGuiApplication::focusObject();
  if (!field) return;
  // Read by name: a field without this property gives an empty string, so it counts as composing
  // nothing.
  const auto composing = [field] { return field->property("preeditText").toString(); };
  if (composing().isEmpty()) return;
  QInputMethod* method = QGuiApplication::inputMethod();
  method->commit();
  const QString left = composing();
  if (left.isEmpty()) return;
  QInputMethodEvent commit;
  commit.setCommitString(left);
  QCoreApplication::sendEvent(field, &commit);
  method->reset();
}

}  // namespace norl
