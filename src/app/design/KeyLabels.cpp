/*
 * Rewrites Mac modifier glyphs in a text as Ctrl, Alt and Shift, joined by plus signs to the key
 * that follows. Both public functions run the same left-to-right scan, spell, and its flag decides
 * whether that key also takes its QKeySequence name. No state is kept between calls.
 */
#include "app/design/KeyLabels.h"

#include <QStringList>

namespace norl {

namespace {

constexpr char16_t kCommand = u'\u2318';
constexpr char16_t kControl = u'\u2303';
constexpr char16_t kOption = u'\u2325';
constexpr char16_t kShift = u'\u21E7';

bool isModifier(QChar c) {
  const char16_t u = c.unicode();
  return u == kCommand || u == kControl || u == kOption || u == kShift;
}

// Named keys whose glyph means nothing on this desktop.
QString namedKey(QChar c) {
  switch (c.unicode()) {
    case u'\u238B':
      return QStringLiteral("Esc");
    case u'\u232B':
      return QStringLiteral("Backspace");
    case u'\u2326':
      return QStringLiteral("Delete");
    case u'\u21E5':
      return QStringLiteral("Tab");
    default:
      // Empty tells spell to keep the character it has.
      return {};
  }
}

// The key as QKeySequence names it.
QString sequenceKey(const QString& key) {
  if (key == QStringLiteral("\u21B5") || key == QStringLiteral("\u23CE"))
    return QStringLiteral("Return");
  if (key == QStringLiteral("\u2191")) return QStringLiteral("Up");
  if (key == QStringLiteral("\u2193")) return QStringLiteral("Down");
  if (key == QStringLiteral("\u2190")) return QStringLiteral("Left");
  if (key == QStringLiteral("\u2192")) return QStringLiteral("Right");
  if (key == QStringLiteral(" ")) return QStringLiteral("Space");
  return key;
}

// Outside a modifier run, characters keep their case; only the key right after a run is
// upper-cased.
QString spell(const QString& text, bool forSequence) {
  QString out;
  out.reserve(text.size() + 8);
  qsizetype i = 0;
  while (i < text.size()) {
    const QChar c = text.at(i);
    if (!isModifier(c)) {
      const QString named = namedKey(c);
      out += named.isEmpty() ? QString(c) : named;
      ++i;
      continue;
    }
    bool command = false, control = false, option = false, shift = false;
    // Flags gather the whole run, so glyph order and repeats don't matter: "⌘⌃s" and "⌃⌘s" both
    // give "Ctrl+Shift+S".
    while (i < text.size() && isModifier(text.at(i))) {
      const char16_t u = text.at(i).unicode();
      command |= u == kCommand;
      control |= u == kControl;
      option |= u == kOption;
      shift |= u == kShift;
      ++i;
    }
    QStringList parts;
    if (command || control) parts << QStringLiteral("Ctrl");
    if (option) parts << QStringLiteral("Alt");
    // Control plus Command needs a second modifier here, and Shift is the one left free.
    if (shift || (control && command)) parts << QStringLiteral("Shift");
    // A space ends the run and is not taken as its key, so "⌘ K" gives "Ctrl K".
    if (i < text.size() && !text.at(i).isSpace()) {
      // A character outside the basic plane takes two UTF-16 units, which must stay together;
      // namedKey reads a single unit, so it is skipped for these.
      qsizetype len = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
      QString key = text.mid(i, len);
      i += len;
      const QString named = len == 1 ? namedKey(key.at(0)) : QString();
      if (!named.isEmpty())
        key = named;
      else
        key = key.toUpper();
      parts << (forSequence ? sequenceKey(key) : key);
    }
    out += parts.join(QLatin1Char('+'));
  }
  return out;
}

}  // namespace

QString KeyLabels::label(const QString& text) {
  return spell(text, false);
}

QString KeyLabels::keySequence(const QString& glyphs) {
  const QString spelled = spell(glyphs, true);
  // A lone key ("↵", "j") has no modifier run to pass through sequenceKey.
  return spelled.contains(QLatin1Char('+')) ? spelled : sequenceKey(spelled);
}

}  // namespace norl
