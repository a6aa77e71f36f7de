/*
 * Joins the command bar in QML to the AppEnvironment and its UIState. Nothing is cached: entries()
 * and chips() build their lists from the environment on each read, and rowsChanged tells QML to
 * read them again. Input goes the other way, through edit(), removeToken() and filterButton() into
 * the UIState, whose change signals come back as rowsChanged. Without an environment the lists are
 * empty and the actions do nothing.
 */
#include "app/state/shell/CommandBarState.h"

#include <QVariantMap>

#include "app/state/shared/Formatting.h"
#include "app/state/shared/QtStrings.h"
#include "app/state/shell/CommandBarRules.h"
#include "app/state/today/TodayRules.h"

namespace norl {

void CommandBarState::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // The UIState is a sender of its own, so both are disconnected; otherwise changes in the former
  // environment would still refresh this bar. If that environment was destroyed, the QPointer is
  // null and Qt has already dropped its connections.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
  }
  env_ = env;
  if (env) {
    // The list holds pointers of one type, so a signal added here must have the same signature as
    // the others.
    for (auto signal : {&AppEnvironment::commandRowsChanged, &AppEnvironment::accountsChanged,
                        &AppEnvironment::calendarsChanged, &AppEnvironment::settingsChanged})
      connect(env, signal, this, &CommandBarState::rowsChanged);
    for (auto signal : {&UIState::commandSelectionChanged, &UIState::commandTokensChanged,
                        &UIState::commandTextChanged})
      connect(env->ui(), signal, this, &CommandBarState::rowsChanged);
  }
  Q_EMIT envChanged();
  // Both lists notify through rowsChanged, so envChanged alone would leave the rows of the
  // previous environment on show.
  Q_EMIT rowsChanged();
}

QVariantList CommandBarState::entries() const {
  QVariantList out;
  if (!env_) return out;
  // Under the conversations found by a search cut short by its time budget, while it goes on.
  const bool partial = env_->commandResults().partial;
  const QVariantMap moreMayMatch{{"kind", QStringLiteral("header")},
                                 {"name", QStringLiteral("More may match: searching further")}};
  // The clamped selection serves the drawing here and is not written back to the UIState.
  const auto& items = env_->commandItems();
  const auto highlighted =
      CommandBarRules::highlighted(env_->ui()->commandSelection(), static_cast<int>(items.size()));
  const Date present = env_->present();
  const auto myEmails = env_->myEmails();
  const AgentClient client = env_->settings().handoff.client;
  // The header names what the rows answer, which lags the typed query while its search runs.
  const bool emptyQuery = env_->commandRowsQuery().empty();
  // The header of the row before. A title is added whenever it changes, so items must arrive
  // grouped by kind or a title would appear twice; the hand-off and server rows share "Actions"
  // and stand under one title.
  QString section;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& payload = items[i].payload;
    // The index counts items, not entries, because titles and the notice take up entries too: the
    // first row is entry 1 but has index 0. It is the number perform() expects.
    QVariantMap row{{"index", static_cast<int>(i)},
                    {"selected", highlighted == static_cast<int>(i)}};
    QString header;
    if (const auto* c = std::get_if<Conversation>(&payload)) {
      header = emptyQuery ? QStringLiteral("Your turn") : QStringLiteral("Conversations");
      const auto account = env_->account(c->accountId);
      const auto person = c->counterpart(myEmails);
      row["kind"] = QStringLiteral("conversation");
      row["color"] = qs(enumText(account ? account->color : AccountColor::work));
      row["name"] = person ? qs(person->displayName()) : qs(c->subject);
      row["line"] =
          qs(c->subject) + QStringLiteral(" \u00B7 ") + Labels::cleanSnippet(qs(c->snippet));
      row["time"] = Labels::timeLabel(c->lastMessageAt, present);
    } else if (const auto* e = std::get_if<Event>(&payload)) {
      header = QStringLiteral("Events");
      const auto calendar = env_->calendar(e->calendarId);
      row["kind"] = QStringLiteral("event");
      row["name"] = qs(e->title);
      row["line"] = CommandBarRules::eventLine(*e, present);
      row["time"] =
          TodayRules::owner(calendar, calendar ? env_->account(calendar->accountId) : std::nullopt);
    } else if (const auto* h = std::get_if<CommandItem::HandOff>(&payload)) {
      header = QStringLiteral("Actions");
      row["kind"] = QStringLiteral("handOff");
      row["client"] = qs(enumText(client));
      row["name"] = CommandBarRules::handOffText(h->count, client);
      row["line"] = QStringLiteral("Runs your agent on the conversations found");
    } else {
      header = QStringLiteral("Actions");
      row["kind"] = QStringLiteral("serverSearch");
      row["name"] = QStringLiteral("Search all mail on the server");
      row["line"] = QStringLiteral("Looks further back than this computer keeps");
    }
    if (header != section) {
      // The notice closes the conversations before the next title goes in. When they are the last
      // section, no title follows and the check after the loop adds it instead.
      if (partial && section == QStringLiteral("Conversations")) out.push_back(moreMayMatch);
      section = header;
      out.push_back(QVariantMap{{"kind", QStringLiteral("header")}, {"name", header}});
    }
    out.push_back(row);
  }
  if (partial && section == QStringLiteral("Conversations")) out.push_back(moreMayMatch);
  return out;
}

QStringList CommandBarState::chips() const {
  QStringList out;
  if (!env_) return out;
  for (const auto& token : env_->ui()->commandTokens())
    out.push_back(CommandBarRules::chipText(token));
  return out;
}

void CommandBarState::edit(const QString& typed) {
  if (!env_) return;
  UIState& ui = *env_->ui();
  ui.setCommandText(typed);
  // Typing "hello from:ana " stores that text first, then adds the token "from:ana" and leaves
  // "hello". One call absorbs one word: from "from:a to:b " it takes "to:b", and "from:a" stays as
  // text.
  const auto absorbed = CommandBarRules::absorbTokens(typed);
  if (!absorbed) return;
  ui.setCommandTokens(ui.commandTokens() + QStringList{absorbed->token});
  ui.setCommandText(absorbed->text);
  // The new token changes what is searched for, so the highlight returns to the first row.
  ui.setCommandSelection(0);
}

void CommandBarState::removeToken(int position) {
  if (!env_) return;
  QStringList tokens = env_->ui()->commandTokens();
  // Chips are built one for one from the tokens, so a chip's position is also its token's
  // position.
  if (position < 0 || position >= tokens.size()) return;
  tokens.removeAt(position);
  env_->ui()->setCommandTokens(tokens);
}

void CommandBarState::filterButton(const QString& label) {
  if (!env_) return;
  UIState& ui = *env_->ui();
  const auto effect = CommandBarRules::filterButton(ui.commandText(), label);
  // A rule that returns a token leaves the text as it was, so one of the two setters is enough.
  if (effect.token)
    ui.setCommandTokens(ui.commandTokens() + QStringList{*effect.token});
  else
    ui.setCommandText(effect.text);
}

void CommandBarState::perform(int index) {
  if (!env_) return;
  const auto& items = env_->commandItems();
  if (index < 0 || static_cast<size_t>(index) >= items.size()) return;
  const CommandItem item = items[static_cast<size_t>(index)];  // performing may change the list
  env_->perform(item);
}

}  // namespace norl
