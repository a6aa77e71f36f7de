/*
 * Holds the process's one set of design tokens and tells QML when they change. Colours are not
 * stored: each read resolves them against the current environment, so a setter stores the new
 * value first and signals afterwards, and bindings that read again see the new colours. Whether
 * surfaces are flat depends on both the environment and snapshot mode, so the setters of each
 * compare it before and after.
 */
#include "app/design/DesignTokens.h"

#include <QJSEngine>
#include <QTextBoundaryFinder>

#include "app/design/KeyLabels.h"
#include "app/design/SpokenText.h"
#include "app/design/Symbols.h"

namespace norl {

DesignTokens& DesignTokens::shared() {
  static DesignTokens* tokens = new DesignTokens();  // lives as long as the process
  return *tokens;
}

DesignTokens* DesignTokens::create(QQmlEngine*, QJSEngine*) {
  DesignTokens* tokens = &shared();
  // Without this the QML engine would take ownership and delete the shared instance along with
  // itself.
  QJSEngine::setObjectOwnership(tokens, QJSEngine::CppOwnership);
  return tokens;
}

void DesignTokens::setEnvironment(const ColorEnvironment& env) {
  if (env == env_) return;
  // Taken before the change, as flat() reads env_. In snapshot mode it is true either way, so a
  // switch of reduceTransparency then sends only changed().
  const bool wasFlat = flat();
  env_ = env;
  Q_EMIT changed();
  if (flat() != wasFlat) Q_EMIT flatChanged();
}

void DesignTokens::setDark(bool on) {
  // Works on a copy of the whole environment, so the other settings keep their values and
  // setEnvironment can compare old with new.
  ColorEnvironment env = env_;
  env.dark = on;
  setEnvironment(env);
}

void DesignTokens::setIncreasedContrast(bool on) {
  ColorEnvironment env = env_;
  env.increasedContrast = on;
  setEnvironment(env);
}

void DesignTokens::setReduceTransparency(bool on) {
  ColorEnvironment env = env_;
  env.reduceTransparency = on;
  setEnvironment(env);
}

void DesignTokens::setSnapshotMode(bool on) {
  if (on == snapshotMode_) return;
  const bool wasFlat = flat();
  snapshotMode_ = on;
  Q_EMIT snapshotModeChanged();
  if (flat() != wasFlat) Q_EMIT flatChanged();
}

QVariantMap DesignTokens::tones() const {
  QVariantMap map;
  // A tone left out of this list has no entry in the map QML sees.
  for (Tone tone : {Tone::needs, Tone::agent, Tone::done, Tone::alert, Tone::neutral, Tone::none})
    map.insert(QString::fromLatin1(toneText(tone).data(), toneText(tone).size()),
               T::tone(tone).resolve(env_));
  return map;
}

QVariantMap DesignTokens::accounts() const {
  return {{QStringLiteral("work"), work()},
          {QStringLiteral("personal"), personal()},
          {QStringLiteral("icloud"), icloud()}};
}

QVariantMap DesignTokens::sourceTiles() const {
  const auto tile = [](const char* symbol, const QColor& fill, const QColor& tint) {
    return QVariantMap{{QStringLiteral("symbol"), QString::fromLatin1(symbol)},
                       {QStringLiteral("fill"), fill},
                       {QStringLiteral("tint"), tint}};
  };
  return {{QStringLiteral("mail"), tile("envelope", accentSoft(), accent())},
          {QStringLiteral("calendar"), tile("calendar", control(), textSecondary())},
          {QStringLiteral("github"), tile("arrow.triangle.pull", control(), textSecondary())},
          {QStringLiteral("slack"), tile("number", control(), textSecondary())},
          {QStringLiteral("intercom"), tile("bubble.left", control(), textSecondary())},
          {QStringLiteral("granola"), tile("doc.text", control(), textSecondary())},
          {QStringLiteral("agent"), tile("sparkle", agentSoft(), agent())}};
}

QString DesignTokens::contextSymbol(const QString& icon) const {
  return Symbols::contextSymbol(icon);
}

void DesignTokens::setReduceMotion(bool on) {
  if (reduceMotion_ == on) return;
  reduceMotion_ = on;
  Q_EMIT reduceMotionChanged();
}

QUrl DesignTokens::symbolUrl(const QString& symbol, const QColor& color) const {
  // Symbol passes "transparent" for the brand marks' own colours: a fully clear tint would
  // draw nothing.
  const bool tinted = color.isValid() && color.alpha() > 0;
  // The hex digits run alpha, red, green, blue. An alpha below 16 loses its leading zero, so black
  // at alpha 10 comes out as "a000000" and is padded to "0a000000".
  const QString tint =
      tinted ? QString::number(color.rgba(), 16).rightJustified(8, u'0') : QStringLiteral("own");
  return QUrl(QStringLiteral("image://%1/%2/%3")
                  .arg(QLatin1String(Symbols::providerId), Symbols::iconFor(symbol), tint));
}

QString DesignTokens::keys(const QString& text) const {
  return KeyLabels::label(text);
}

QString DesignTokens::spoken(const QStringList& parts) const {
  return SpokenText::combine(parts);
}

QString DesignTokens::snapshotText(const QString& text, bool secure) const {
  if (!secure) return text;
  // One bullet per character as the owner sees characters, never more than 19.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // Each step to a further boundary counts one: "abc" passes 1, 2 and 3, then gets -1, which gives
  // three. A text of thirty characters stops at 19, and an empty one gives no bullets.
  int count = 0;
  while (count < 19 && finder.toNextBoundary() > 0) ++count;
  return QString(count, QChar(0x2022));
}

}  // namespace norl
