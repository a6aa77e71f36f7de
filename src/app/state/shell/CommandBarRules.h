#pragma once

// The command bar's decisions: typed filter words becoming tokens, the chip's text, the footer's
// filter buttons, the second line of an event row, the hand-off row's text, the highlighted row
// and the snooze panel's detail text.

#include <QString>
#include <QStringList>

#include <optional>

#include "core/models/AgentClient.h"
#include "core/models/Event.h"
#include "core/util/Clock.h"

namespace norl {

// A filter word the owner finished typing: the token to add and the text that remains.
struct AbsorbedToken {
  QString token;
  QString text;
  bool operator==(const AbsorbedToken&) const = default;
};

// A footer button's effect: the new text, or a token to add (the text unchanged).
struct FilterButtonEffect {
  QString text;
  std::optional<QString> token;
  bool operator==(const FilterButtonEffect&) const = default;
};

class CommandBarRules {
 public:
  CommandBarRules() = delete;

  // The filter keys of the search grammar.
  [[nodiscard]] static const QStringList& tokenKeys();
  // The last word of a text that ends with a space, when it is key:value with a known key and a
  // value: it becomes a token as typed, and the other words remain joined by single spaces.
  [[nodiscard]] static std::optional<AbsorbedToken> absorbTokens(const QString& text);
  // "from:billing" shows as "from: billing".
  [[nodiscard]] static QString chipText(const QString& token);
  // A footer button: "from:" and the like are appended to the text for the value to follow; whole
  // filters ("is:unread") become tokens.
  [[nodiscard]] static FilterButtonEffect filterButton(const QString& text, const QString& label);
  // "Today 14:00 · Ana, bo@x.com": day, start and the other guests.
  [[nodiscard]] static QString eventLine(const Event& event, Date present);
  // "Hand this to Claude", "Hand these 3 to Codex".
  [[nodiscard]] static QString handOffText(int count, AgentClient client);
  // The row drawn highlighted: the selection clamped to the rows; none without rows.
  [[nodiscard]] static std::optional<int> highlighted(int selection, int count);
  // Whether a hand-off instruction says anything: spaces and tabs alone do not, line breaks do.
  [[nodiscard]] static bool hasInstruction(const QString& instruction);
  // The snooze panel's detail of a preset: the short weekday within six days, else month and
  // day, then the time.
  [[nodiscard]] static QString snoozeDetail(Date date, Date present);
};

}  // namespace norl
