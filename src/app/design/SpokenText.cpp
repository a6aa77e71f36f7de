#include "app/design/SpokenText.h"

namespace norl {

QString SpokenText::plain(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    // The directional isolates (LRI, RLI, FSI, PDI) and embeddings, overrides and marks.
    const char16_t u = c.unicode();
    if ((u >= 0x2066 && u <= 0x2069) || (u >= 0x202A && u <= 0x202E) || u == 0x200E || u == 0x200F)
      continue;
    out += c;
  }
  return out;
}

QString SpokenText::combine(const QStringList& parts) {
  QStringList said;
  for (const QString& part : parts) {
    const QString text = plain(part).trimmed();
    if (!text.isEmpty()) said << text;
  }
  return said.join(QStringLiteral(", "));
}

}  // namespace norl
