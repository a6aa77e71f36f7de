/*
 * Stateless rules behind the command bar: they take plain text, events, counts and dates and
 * return the texts, tokens and positions to show. CommandBarState reads and stores the bar's state
 * around them, so calling one changes nothing by itself. The token rule and the footer buttons
 * meet here: a button can append a bare key, and the token rule leaves that key in the text until
 * a value follows it.
 */
#include "app/state/shell/CommandBarRules.h"

#include <algorithm>

#include "app/state/shared/Formatting.h"
#include "app/state/today/TodayRules.h"

namespace norl {

const QStringList& CommandBarRules::tokenKeys() {
  static const QStringList keys{"from", "to", "in", "is", "has", "before", "after"};
  return keys;
}

std::optional<AbsorbedToken> CommandBarRules::absorbTokens(const QString& text) {
  // The trailing space marks the word as finished, so "from:an" stays editable text while its
  // value is still being typed.
  if (!text.endsWith(QLatin1Char(' '))) return std::nullopt;
  QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.isEmpty()) return std::nullopt;
  const QString word = words.back();
  const qsizetype colon = word.indexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  const QString key = word.left(colon).toLower();
  const QString value = word.mid(colon + 1);
  // The first colon splits the word, so "in:a:b" has the key "in" and the value "a:b". "From:ana"
  // matches in lower case but keeps its typed case in the token.
  if (!tokenKeys().contains(key) || value.isEmpty()) return std::nullopt;
  words.removeLast();
  return AbsorbedToken{word, words.join(QLatin1Char(' '))};
}

QString CommandBarRules::chipText(const QString& token) {
  const qsizetype colon = token.indexOf(QLatin1Char(':'));
  if (colon < 0) return token;
  return token.left(colon) + QStringLiteral(": ") + token.mid(colon + 1);
}

FilterButtonEffect CommandBarRules::filterButton(const QString& text, const QString& label) {
  if (!label.endsWith(QLatin1Char(':'))) return {text, label};
  const bool bare = text.isEmpty() || text.endsWith(QLatin1Char(' '));
  return {text + (bare ? QString() : QStringLiteral(" ")) + label, std::nullopt};
}

QString CommandBarRules::eventLine(const Event& event, Date present) {
  QString line =
      TodayRules::dayLabel(event.start, present) + QLatin1Char(' ') + Fmt::time(event.start);
  QStringList names;
  for (const auto& a : event.attendees)
    if (!a.isMe) names.push_back(QString::fromStdString(a.person.displayName()));
  if (!names.isEmpty()) line += QStringLiteral(" \u00B7 ") + names.join(QStringLiteral(", "));
  return line;
}

QString CommandBarRules::handOffText(int count, AgentClient client) {
  const QString agent =
      client == AgentClient::codex ? QStringLiteral("Codex") : QStringLiteral("Claude");
  if (count == 1) return QStringLiteral("Hand this to ") + agent;
  return QStringLiteral("Hand these %1 to ").arg(count) + agent;
}

std::optional<int> CommandBarRules::highlighted(int selection, int count) {
  if (count <= 0) return std::nullopt;
  // With 3 rows a selection of 7 gives 2. The check above also keeps the upper bound from falling
  // below 0, which std::clamp does not allow.
  return std::clamp(selection, 0, count - 1);
}

bool CommandBarRules::hasInstruction(const QString& instruction) {
  return std::any_of(instruction.begin(), instruction.end(), [](QChar c) {
    // A tab is a control character rather than a space separator, so it needs its own test.
    return c != QLatin1Char('\t') && c.category() != QChar::Separator_Space;
  });
}

QString CommandBarRules::snoozeDetail(Date date, Date present) {
  const auto days = Labels::dayDifference(present, date);
  // From seven days on, a weekday name could be taken for the nearer day of that name. Without a
  // known difference the weekday is used.
  const QString day = !days || *days < 7 ? Fmt::weekdayShort(date) : Fmt::dayMonth(date);
  return day + QLatin1Char(' ') + Fmt::time(date);
}

}  // namespace norl
