/*
 * Answers what the main window's frame asks by reading the environment and its UIState afresh at
 * every call; nothing is cached here. A value in QML is therefore only as current as the signal
 * that announces it. setEnv gathers the source signals into a few grouped ones, so a getter that
 * starts to read a new source needs that source connected to its own group. Without an environment
 * the values built from it fall back to empty, zero or false. The actions near the end hand clicks
 * on to the environment and its UIState.
 */
#include "app/state/shell/ShellState.h"

#include <QVariantMap>

#include <algorithm>

#include "app/state/shared/AppContext.h"
#include "app/state/shared/QtStrings.h"
#include "app/state/shell/CommandBarRules.h"
#include "app/state/shell/MainWindowRules.h"
#include "core/sync/AgentServerControlling.h"

namespace norl {

void ShellState::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // Connections are made from two senders, so both are dropped. If either stayed, the former
  // environment would go on signalling this object, and setting it again later would connect it
  // twice.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
  }
  env_ = env;
  if (env) {
    // The braced list deduces a single element type, so the signals in it must share one
    // signature. One with other parameters needs a connect of its own.
    for (auto signal : {&AppEnvironment::accountsChanged, &AppEnvironment::conversationsChanged,
                        &AppEnvironment::agentsChanged, &AppEnvironment::derivedChanged,
                        &AppEnvironment::servicesRevisionChanged})
      connect(env, signal, this, &ShellState::changed);
    // toastChanged has sources in both objects: the waiting message comes from the environment,
    // the transient toast from its UIState.
    for (auto signal : {&AppEnvironment::outboxChanged, &AppEnvironment::conversationsChanged,
                        &AppEnvironment::storeNoticeChanged})
      connect(env, signal, this, &ShellState::toastChanged);
    UIState* ui = env->ui();
    for (auto signal : {&UIState::transientToastChanged, &UIState::placeChanged,
                        &UIState::conversationOpenChanged, &UIState::selectedConversationIdChanged})
      connect(ui, signal, this, &ShellState::toastChanged);
    for (auto signal : {&UIState::placeChanged, &UIState::selectedConversationIdChanged,
                        &UIState::todaySelectionChanged})
      connect(ui, signal, this, &ShellState::selectionChanged);
    connect(env, &AppEnvironment::conversationsChanged, this, &ShellState::selectionChanged);
    connect(env, &AppEnvironment::todayChanged, this, &ShellState::selectionChanged);
    connect(ui, &UIState::handoffRequestChanged, this, &ShellState::handoffChanged);
    // The preset details are worked out against present(), so they have to be read again as time
    // moves on.
    connect(env, &AppEnvironment::nowChanged, this, &ShellState::snoozeChanged);
    connect(env, &AppEnvironment::settingsChanged, this, &ShellState::changed);
  }
  // Announced only once env_ and the connections are in place, so a binding that reads back at
  // once gets its answer from the new environment.
  Q_EMIT envChanged();
  Q_EMIT changed();
  Q_EMIT toastChanged();
  Q_EMIT selectionChanged();
  Q_EMIT snoozeChanged();
  Q_EMIT handoffChanged();
}

bool ShellState::hasActionConversation() const {
  return env_ && env_->actionConversation().has_value();
}

bool ShellState::hasHandoffInstruction() const {
  if (!env_) return false;
  // The request is optional, so it is tested before its instruction is read.
  const auto& request = env_->ui()->handoffRequest();
  return request && CommandBarRules::hasInstruction(request->instruction);
}

QVariantList ShellState::snoozeChoices() const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& option : env_->snoozeOptions())
    out.push_back(
        QVariantMap{{"label", option.label},
                    {"date", UIState::toDateTime(option.date)},
                    {"detail", CommandBarRules::snoozeDetail(option.date, env_->present())}});
  return out;
}

int ShellState::undoSeconds() const {
  return env_ ? static_cast<int>(env_->settings().rules.undoSeconds) : 0;
}

bool ShellState::canSendNewMessage(const QString& to) const {
  return env_ && !env_->accounts().empty() && to.contains(QLatin1Char('@'));
}

void ShellState::clearHandoffRequest() {
  if (env_) env_->ui()->setHandoffRequest(std::nullopt);
}

QVariantList ShellState::accounts() const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& a : env_->accounts()) {
    out.push_back(QVariantMap{{"id", QString::fromStdString(a.id)},
                              {"label", QString::fromStdString(a.label)},
                              {"email", QString::fromStdString(a.email)},
                              {"color", qs(enumText(a.color))},
                              {"needsSignIn", a.status == AccountStatus::needsSignIn},
                              {"count", env_->needsYouCount(a.id)}});
  }
  return out;
}

QStringList ShellState::firstAccountColors() const {
  QStringList out;
  if (!env_) return out;
  for (const auto& a : env_->accounts()) {
    // With five accounts the loop stops after the first three, in account order; with two it gives
    // two colours.
    if (out.size() == 3) break;
    out.push_back(qs(enumText(a.color)));
  }
  return out;
}

int ShellState::mailCount() const {
  return env_ ? env_->needsYouTotal() : 0;
}

// Summed from the same per-account counts that accounts() puts in the rows, so rows of 2 and 3
// give 5 here. mailCount() takes the environment's own total instead.
int ShellState::allAccountsCount() const {
  if (!env_) return 0;
  int total = 0;
  for (const auto& a : env_->accounts()) total += env_->needsYouCount(a.id);
  return total;
}

QStringList ShellState::agentMarks() const {
  QStringList out;
  if (!env_) return out;
  for (const AgentClient client : MainWindowRules::agentMarks(env_->agents()))
    out.push_back(qs(enumText(client)));
  return out;
}

QString ShellState::agentNamesLine() const {
  return env_ ? env_->agentNamesLine() : QString();
}

bool ShellState::serverRunning() const {
  // Not observable by itself: the services revision (behind changed) redraws it.
  return env_ && env_->agentServer() && env_->agentServer()->isRunning();
}

QString ShellState::notice() const {
  return env_ ? env_->storeNotice() : QString();
}

// A waiting outbox message comes before a transient toast: with both present the kind is
// "sending", and "undo" or "plain" shows once toastOutbox() gives nothing. toastText() and
// undoToast() test in the same order, so kind, text and Undo speak of the same toast; change the
// three together.
QString ShellState::toastKind() const {
  if (!env_) return {};
  if (env_->toastOutbox()) return QStringLiteral("sending");
  const auto& toast = env_->ui()->transientToast();
  if (!toast) return {};
  return toast->activityId ? QStringLiteral("undo") : QStringLiteral("plain");
}

QString ShellState::toastText() const {
  if (!env_) return {};
  if (const auto item = env_->toastOutbox()) return MainWindowRules::sendingText(item->author);
  const auto& toast = env_->ui()->transientToast();
  return toast ? toast->text : QString();
}

QString ShellState::toastOutboxId() const {
  if (!env_) return {};
  const auto item = env_->toastOutbox();
  return item ? QString::fromStdString(item->id) : QString();
}

QDateTime ShellState::toastSendAfter() const {
  if (!env_) return {};
  const auto item = env_->toastOutbox();
  return item ? UIState::toDateTime(item->sendAfter) : QDateTime();
}

// Looks past the outbox on purpose of its own test: it can be true while toastKind() says
// "sending". transientText() and transientToast() do the same.
bool ShellState::plainToast() const {
  if (!env_) return false;
  const auto& toast = env_->ui()->transientToast();
  return toast && !toast->activityId;
}

QString ShellState::transientText() const {
  if (!env_) return {};
  const auto& toast = env_->ui()->transientToast();
  return toast ? toast->text : QString();
}

bool ShellState::transientToast() const {
  return env_ && env_->ui()->transientToast().has_value();
}

int ShellState::remainingSeconds(const QDateTime& sendAfter, const QDateTime& present) const {
  // An invalid QDateTime holds no time to convert, so a toast without a send time counts as 0
  // seconds left.
  if (!sendAfter.isValid() || !present.isValid()) return 0;
  return MainWindowRules::remainingSeconds(UIState::fromDateTime(sendAfter),
                                           UIState::fromDateTime(present));
}

// Without an environment this still gives the system's time, in UTC, so a countdown has a valid
// present.
QDateTime ShellState::tickPresent() const {
  if (env_ && env_->isSnapshot()) return env_->presentTime();
  return QDateTime::currentDateTimeUtc();
}

// The waiting message is tried first and ends the call; otherwise one click could take back a send
// and a change together.
void ShellState::undoToast() {
  if (!env_) return;
  if (const auto item = env_->toastOutbox()) {
    env_->undoSend(*item);
    return;
  }
  env_->undoToast();
}

void ShellState::showAllAccounts() {
  if (!env_) return;
  env_->go(Place::mail);
  env_->ui()->setAccountScope(std::nullopt);
  env_->ui()->setConversationOpen(false);
}

void ShellState::toggleAccount(const QString& accountId) {
  if (!env_) return;
  UIState& ui = *env_->ui();
  // Read before go(), so it tells where the click came from. In mail with scope "a1", a click on
  // "a1" clears the scope; from another place the same click goes to mail and sets "a1".
  const bool selected = ui.place() == Place::mail && ui.accountScope() == accountId.toStdString();
  env_->go(Place::mail);
  ui.setAccountScope(selected ? std::nullopt : std::optional<std::string>(accountId.toStdString()));
  ui.setConversationOpen(false);
}

void ShellState::openAssistantSettings() {
  // The tab is chosen before the window is asked to open. Without an environment the window is
  // still asked for, on whatever tab is set.
  if (env_) env_->ui()->setSettingsTab(SettingsTab::agents);
  AppContext::shared().openSettings();
}

}  // namespace norl
