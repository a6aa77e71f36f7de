/*
 * Turns the application state into the maps, lists and texts that QML binds to, and passes the
 * user's choices back to it. The getters read filter, counts and settings through env_, let the
 * plain functions of MailScreens decide, and pack the result; nothing is cached here. The single
 * signal changed stands behind all of these properties, so the connections made in setEnv decide
 * when the views read again. Without an environment the getters fall back to defaults and the acts
 * do nothing.
 */
#include "app/state/mail/MailScreen.h"

#include "app/state/mail/MailRowsModel.h"
#include "app/state/mail/MailScreens.h"

namespace norl {

namespace {

QVariantMap tabMap(const FilterTab& tab) {
  // The test is on the optional, not on its number: a count of 0 is still inserted, and only a tab
  // without a count lacks the key.
  QVariantMap m{{QStringLiteral("value"), UIState::rawText(tab.filter)},
                {QStringLiteral("title"), tab.label}};
  if (tab.count) m.insert(QStringLiteral("count"), *tab.count);
  return m;
}

}  // namespace

void MailScreen::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // Every sender connected below needs its disconnect here, or the former environment would go on
  // firing changed. env_ is a QPointer and reads null once its object is destroyed; Qt drops the
  // connections of a destroyed sender itself.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
    disconnect(env_->mailRowsModel(), nullptr, this, nullptr);
  }
  env_ = env;
  if (env_) {
    for (auto signal : {&AppEnvironment::derivedChanged, &AppEnvironment::accountsChanged,
                        &AppEnvironment::settingsChanged, &AppEnvironment::conversationsChanged})
      connect(env_, signal, this, &MailScreen::changed);
    for (auto signal : {&UIState::mailFilterChanged, &UIState::accountScopeChanged})
      connect(env_->ui(), signal, this, &MailScreen::changed);
    // rowCount and the footer text read the rows model, so its count has to trigger changed as
    // well.
    connect(env_->mailRowsModel(), &MailRowsModel::countChanged, this, &MailScreen::changed);
  }
  // Emitted only once env_ and the connections stand, so a slot that reads back sees the new
  // environment. changed follows because all the other properties now have another source, also
  // when env is null.
  Q_EMIT envChanged();
  Q_EMIT changed();
}

QVariantList MailScreen::tabs(bool compact) const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& tab :
       filterTabs(compact, env_->ui()->mailFilter(), env_->count(MailFilter::needsYou),
                  env_->count(MailFilter::waiting), env_->count(MailFilter::fyi)))
    out << tabMap(tab);
  return out;
}

QString MailScreen::scopeLabel() const {
  // A scope whose account cannot be found reads the same as no scope.
  if (env_ && env_->ui()->accountScope())
    if (const auto a = env_->account(*env_->ui()->accountScope()))
      return QString::fromStdString(a->label);
  return QStringLiteral("All accounts");
}

QVariantList MailScreen::scopeItems() const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& a : env_->accounts())
    out << QVariantMap{{QStringLiteral("id"), QString::fromStdString(a.id)},
                       {QStringLiteral("title"), QString::fromStdString(a.label) +
                                                     QStringLiteral(" \u00B7 ") +
                                                     QString::fromStdString(a.email)}};
  return out;
}

QString MailScreen::emptyTitleText() const {
  return emptyTitle(env_ ? env_->ui()->mailFilter() : MailFilter::needsYou);
}

QString MailScreen::emptyDetailText() const {
  if (!env_) return {};
  return emptyDetail(env_->ui()->mailFilter(), !env_->accounts().empty(), env_->theirTurnLine(),
                     env_->setAsideLine());
}

QString MailScreen::footerTextNow() const {
  if (!env_) return {};
  const auto& routine = env_->settings().routine;
  return footerText(env_->ui()->mailFilter(), rowCount(),
                    routine ? std::optional<int>(routine->returnDays) : std::nullopt);
}

QVariantList MailScreen::footerHintList() const {
  QVariantList out;
  for (const auto& hint : footerHints(env_ ? env_->ui()->mailFilter() : MailFilter::needsYou))
    out << QVariantMap{{QStringLiteral("keys"), hint.keys}, {QStringLiteral("label"), hint.label}};
  return out;
}

int MailScreen::rowCount() const {
  return env_ ? env_->mailRowsModel()->count() : 0;
}

QVariantList MailScreen::menuItems(const QString& state) const {
  QVariantList out;
  // Text that names no state counts as done, for which contextMenuItems offers all three moves.
  const auto parsed = enumFromText<ConversationState>(state.toStdString());
  const AgentClient client = env_ ? env_->settings().handoff.client : AgentClient::claudeCode;
  for (const auto& item : contextMenuItems(parsed.value_or(ConversationState::done), client))
    out << QVariantMap{{QStringLiteral("id"), item.id}, {QStringLiteral("title"), item.title}};
  return out;
}

// The ids are those contextMenuItems hands out, so the two must change together. The separator and
// unknown ids match no branch and do nothing.
void MailScreen::menuAction(const QString& id, const QString& conversationId) {
  if (!env_ || conversationId.isEmpty()) return;
  const std::string cid = conversationId.toStdString();
  if (id == QLatin1String("open")) {
    env_->select(cid, true);
  } else if (id == QLatin1String("handoff")) {
    env_->select(cid, true);
    env_->ui()->setComposer(ComposerMode::handoff);
  } else if (id == QLatin1String("done") || id == QLatin1String("yourTurn") ||
             id == QLatin1String("notMine")) {
    // These act on the selection: from the whole-width list the row is selected, not opened.
    env_->select(cid, env_->ui()->conversationOpen());
    if (id == QLatin1String("done"))
      env_->done();
    else if (id == QLatin1String("yourTurn"))
      env_->moveToYourTurn();
    else
      env_->notMine();
  } else if (id == QLatin1String("theirTurn")) {
    // Takes the id itself, as markUnread does, so no select call has to come first.
    env_->setState(ConversationState::waiting, cid);
  } else if (id == QLatin1String("unread")) {
    env_->markUnread(cid);
  }
}

void MailScreen::newMessage() {
  if (!env_) return;
  env_->closeOverlays();
  env_->ui()->setShowNewMessage(true);
}

void MailScreen::chooseScope(const QString& accountId) {
  if (env_) env_->ui()->setAccountScopeText(accountId);
}

void MailScreen::chooseFilter(const QString& filter) {
  if (env_) env_->ui()->setMailFilterText(filter);
}

}  // namespace norl
