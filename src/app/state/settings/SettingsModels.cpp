/*
 * Gives the settings pages, the first run and the account sheets their data and actions. The
 * models share a base that listens to the environment, calls refresh() to copy what a page shows
 * into members, then raises revision_ and emits changed(). Many actions only write to the store or
 * the environment, whose signals bring the result back. Sign-in and account removal run through
 * SettingsTasks with a work function and a finishing function; the latter checks QPointers, since
 * the model or the environment may be gone by then.
 */
#include "app/state/settings/SettingsModels.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "app/state/settings/LoginItem.h"
#include "app/state/settings/SettingsRules.h"
#include "app/state/settings/SettingsText.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "core/models/PendingMailChange.h"
#include "core/secrets/Keychain.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/ProviderError.h"
#include "core/sync/RoutineRunning.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

using settings::fromText;
using settings::shorthand::q;

// Text that names no client becomes the fallback, so the callers below need no failure path of
// their own.
AgentClient clientOr(const QString& raw, AgentClient fallback = AgentClient::claudeCode) {
  return fromText<AgentClient>(raw).value_or(fallback);
}

}  // namespace

// ---- Base ----

void SettingsModelBase::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // Only connections from the old environment to this object are cut; without this the model would
  // go on refreshing at signals of an environment it no longer shows.
  if (env_) disconnect(env_, nullptr, this, nullptr);
  env_ = env;
  if (env) {
    const auto follow = [this, env](auto signal) {
      connect(env, signal, this, &SettingsModelBase::follow);
    };
    follow(&AppEnvironment::servicesInstalled);
    follow(&AppEnvironment::settingsChanged);
    follow(&AppEnvironment::servicesRevisionChanged);
    // Only models that ask for it follow the record signals, so the others are not rebuilt at each
    // stored change.
    if (followsRecords()) {
      follow(&AppEnvironment::accountsChanged);
      follow(&AppEnvironment::routineStateChanged);
      follow(&AppEnvironment::calendarsChanged);
      follow(&AppEnvironment::agentsChanged);
      follow(&AppEnvironment::activityChanged);
      follow(&AppEnvironment::outboxChanged);
      follow(&AppEnvironment::senderRulesChanged);
      follow(&AppEnvironment::eventsRevisionChanged);
      follow(&AppEnvironment::instructionsTextChanged);
    }
    if (followsClock()) follow(&AppEnvironment::nowChanged);
  }
  Q_EMIT envChanged();
  update();
}

// Runs refresh() and announces the result. stale_ is cleared first, so a direct call also settles
// a refresh that was put off while the window was hidden. Without an environment refresh() is
// skipped and the members keep their values, yet changed() still goes out.
void SettingsModelBase::update() {
  stale_ = false;
  if (env_) refresh();
  ++revision_;
  Q_EMIT changed();
}

namespace {
constexpr char kPausesWhileHidden[] = "norlPausesHelpersWhileHidden";
}

// Marks the window with a dynamic property, which pausedBy() looks for; a window without the mark
// does not hold a model back.
void SettingsModelBase::pauseWhileHidden(QWindow* window) {
  if (window) window->setProperty(kPausesWhileHidden, true);
}

// Gives the window whose hiding puts refreshes off, or null when the model should refresh now: no
// item above it, no window, a visible window or an unmarked one.
QWindow* SettingsModelBase::pausedBy() const {
  // A helper declared in QML belongs to the item (or popup) it is declared in.
  QObject* up = parent();
  while (up && !qobject_cast<QQuickItem*>(up)) up = up->parent();
  auto* item = qobject_cast<QQuickItem*>(up);
  QQuickWindow* window = item ? item->window() : nullptr;
  if (!window || window->isVisible() || !window->property(kPausesWhileHidden).toBool())
    return nullptr;
  return window;
}

// Answers the environment's signals. While the window is hidden it only notes that the data is
// old, so ten signals in that time lead to one update() when the window shows again.
void SettingsModelBase::follow() {
  QWindow* hidden = pausedBy();
  if (!hidden) return update();
  stale_ = true;
  // The wait for this window is already set up, so noting that the data is old is enough.
  if (waitingOn_ == hidden) return;
  if (waitingOn_) disconnect(waitingOn_, nullptr, this, nullptr);
  waitingOn_ = hidden;
  connect(hidden, &QWindow::visibleChanged, this, [this](bool visible) {
    if (!visible) return;
    // The wait ends with the first showing; the next signal that finds the window hidden sets up a
    // new one.
    disconnect(waitingOn_, nullptr, this, nullptr);
    waitingOn_ = nullptr;
    // A direct update() in the meantime has cleared stale_, and then nothing is left to do.
    if (stale_) update();
  });
}

// ---- Frame ----

QVariantList SettingsFrameModel::tabs() const {
  static const std::array<std::pair<SettingsTab, const char*>, 6> symbols{
      {{SettingsTab::accounts, "envelope"},
       {SettingsTab::calendars, "calendar"},
       {SettingsTab::agents, "sparkle"},
       {SettingsTab::sources, "paperclip"},
       {SettingsTab::activity, "clock"},
       {SettingsTab::general, "slider.horizontal.3"}}};
  QVariantList out;
  for (const auto& [tab, symbol] : symbols)
    out.push_back(QVariantMap{{QStringLiteral("value"), UIState::rawText(tab)},
                              {QStringLiteral("title"), title(tab)},
                              {QStringLiteral("symbol"), QString::fromLatin1(symbol)}});
  return out;
}

void SettingsFrameModel::choose(const QString& tab) {
  if (env()) env()->ui()->setSettingsTabText(tab);
}

void SettingsFrameModel::refresh() {
  heldCount_ = settings::heldCount(env()->outbox()).value_or(0);
}

// ---- Assistant ----

void AssistantModel::refresh() {
  AppEnvironment& e = *env();
  hasRoutine_ = e.routine() != nullptr;
  // Each client is asked once per refresh and the answers are kept, so status(), canTurnOn() and
  // appear() read statuses_ without asking the runner for them again.
  for (const AgentClient c : kAllAgentClients)
    statuses_[c] = hasRoutine_ ? e.routine()->status(c) : AssistantStatus::unknown;
  settingsClient_ = UIState::rawText(e.settings().handoff.client);
  settingsLevel_ = UIState::rawText(e.settings().routineSettings().level);
}

QString AssistantModel::status(const QString& client) const {
  const auto c = fromText<AgentClient>(client);
  if (!c) return QStringLiteral("unknown");
  const auto it = statuses_.find(*c);
  return UIState::rawText(it == statuses_.end() ? AssistantStatus::unknown : it->second);
}

QString AssistantModel::name(const QString& client) const {
  return q(assistantName(clientOr(client)));
}

QString AssistantModel::detail(const QString& client) const {
  const auto s = fromText<AssistantStatus>(status(client)).value_or(AssistantStatus::unknown);
  return settings::assistantDetail(clientOr(client), s);
}

QString AssistantModel::levelTitle(const QString& level) const {
  return settings::chooserLevelTitle(fromText<AgentLevel>(level).value_or(AgentLevel::draft));
}

QString AssistantModel::levelDetail(const QString& level) const {
  const int64_t undo = env() ? env()->settings().rules.undoSeconds : 10;
  return settings::routineDetail(fromText<AgentLevel>(level).value_or(AgentLevel::draft), undo);
}

bool AssistantModel::canTurnOn(const QString& client) const {
  return hasRoutine_ && status(client) == QStringLiteral("ready");
}

// Picks the assistant to select when the chooser appears. The runner is told to look again first,
// but the choice is made from statuses_, as the last refresh() left them. Without an environment
// the given client comes back unchanged.
QString AssistantModel::appear(const QString& client) {
  if (!env()) return client;
  if (auto& routine = env()->routine()) routine->refreshStatus();
  const auto current = fromText<AgentClient>(client).value_or(AgentClient::claudeCode);
  const AgentClient chosen =
      settings::chooserAppearChoice(current, hasRoutine_, [this](AgentClient c) {
        const auto it = statuses_.find(c);
        return it == statuses_.end() ? AssistantStatus::unknown : it->second;
      });
  return UIState::rawText(chosen);
}

void AssistantModel::signIn(const QString& client) {
  if (env() && env()->routine()) env()->routine()->signIn(clientOr(client));
}

void AssistantModel::getApp(const QString& client) {
  if (!env()) return;
  // Unknown text becomes other here, not Claude Code as elsewhere, so that it does not open Claude
  // Code's download page by mistake.
  if (const auto url = downloadURL(clientOr(client, AgentClient::other)))
    env()->urlOpener().openLink(q(*url));
}

void AssistantModel::turnOn(const QString& client, const QString& level) {
  if (!env()) return;
  const AgentClient c = clientOr(client);
  if (auto& routine = env()->routine())
    routine->turnOn(c, fromText<AgentLevel>(level).value_or(AgentLevel::draft));
  env()->ui()->setHandoffClient(c);
}

void AssistantModel::notNow() {
  if (!env()) return;
  env()->store().updateSettings([](AppSettings& s) {
    RoutineSettings routine = s.routineSettings();
    // Only the offer is marked as dismissed; the copy keeps the routine's client, level and switch
    // as they are.
    routine.offerDismissed = true;
    s.routine = routine;
  });
}

void AssistantModel::openPrivacy() {
  if (env()) env()->urlOpener().openLink(QStringLiteral("https://norl.app/privacy"));
}

// ---- First run ----

void FirstRunModel::refresh() {
  hasAccount_ = !env()->accounts().empty();
}

QString FirstRunModel::hint(int step) const {
  return settings::firstRunHint(step);
}

// Translates the event name from QML and lets firstRunMove() decide, given the current step and
// whether an account exists. A move that does not end the first run stores the next step; one that
// does calls finishFirstRun(). An unknown name does nothing.
void FirstRunModel::move(const QString& event) {
  if (!env()) return;
  using E = settings::FirstRunEvent;
  static const std::map<QString, E> events{{QStringLiteral("continue"), E::continueOn},
                                           {QStringLiteral("back"), E::back},
                                           {QStringLiteral("notNow"), E::notNow},
                                           {QStringLiteral("turnOn"), E::turnOn}};
  const auto it = events.find(event);
  if (it == events.end()) return;
  UIState& ui = *env()->ui();
  const auto next = settings::firstRunMove(ui.firstRunStep(), it->second, hasAccount_);
  if (!next.ended) {
    ui.setFirstRunStep(next.step);
    return;
  }
  env()->finishFirstRun();
}

void FirstRunModel::lookAround() {
  if (!env()) return;
  env()->loadSampleData();
}

// ---- Accounts ----

AccountsModel::AccountsModel(QObject* parent)
    : SettingsModelBase(parent),
      shownRows_(new KeyedRowsModel({"accountId", "fields"}, "accountId", this)) {}

void AccountsModel::refresh() {
  AppEnvironment& e = *env();
  hasConnector_ = e.accountConnector() != nullptr;
  isDemoLaunch_ = e.isDemoLaunch();
  offersICloud_ = settings::offersICloud(e.accounts());
  // savedClientId_ bridges the time between saveGoogleClient() and the moment the environment's
  // settings show the same id; from then on the settings alone count.
  if (savedClientId_ && e.settings().googleClientId == savedClientId_) savedClientId_.reset();
  rows_.clear();
  // Changes the owner made that an account's server has not taken yet (kept until a pass sends
  // them): a few records, read with the accounts.
  std::map<std::string, int> waiting;
  for (const auto& change : e.store().all<PendingMailChange>()) ++waiting[change.accountId];
  // waiting[a.id] gives 0 for an account with no waiting change. With two changes for one account
  // and none for another, their status lines are made with 2 and 0.
  for (const Account& a : e.accounts()) {
    rows_.push_back(QVariantMap{
        {QStringLiteral("id"), QString::fromStdString(a.id)},
        {QStringLiteral("title"), QString::fromStdString(a.label) + QStringLiteral(" \u00b7 ") +
                                      QString::fromStdString(a.email)},
        {QStringLiteral("email"), QString::fromStdString(a.email)},
        {QStringLiteral("status"), settings::accountStatusLine(a, e.present(), waiting[a.id])},
        {QStringLiteral("firstRunDetail"), settings::firstRunAccountDetail(a.kindOf)},
        {QStringLiteral("color"), UIState::rawText(a.color)},
        {QStringLiteral("label"), QString::fromStdString(a.label)},
        {QStringLiteral("needsSignIn"), a.status == AccountStatus::needsSignIn}});
  }
  shownRows_->setMaps(rows_, QStringLiteral("id"));
}

QStringList AccountsModel::removing() const {
  QStringList out;
  for (const auto& id : removing_) out << QString::fromStdString(id);
  return out;
}

// Starts the Google sign-in and tells the page what happened: refused in sample mode, askClient
// when there is neither a stored nor a built-in client, started when the task was handed over, and
// an empty string without an environment or a connector.
QString AccountsModel::addGoogle(bool firstRun) {
  if (!env()) return {};
  AppEnvironment& e = *env();
  if (e.isDemoLaunch()) {
    e.showPlainToast(
        QStringLiteral("Quit and open Norl without sample mode to add your accounts."));
    return QStringLiteral("refused");
  }
  // savedClientId_ counts as stored, so a sign-in begun right after saveGoogleClient() does not
  // ask for the client a second time.
  const bool stored = settings::hasStoredGoogleClient(e.settings()) || savedClientId_.has_value();
  const bool builtIn = e.accountConnector() && e.accountConnector()->hasBuiltInGoogleClient();
  if (!stored && !builtIn) return QStringLiteral("askClient");
  const std::shared_ptr<AccountConnecting> connector = e.accountConnector();
  if (!connector) return {};
  std::optional<std::string> label;
  // Only the first account of the first run is named here; in other cases the connector gets no
  // label.
  if (firstRun && e.accounts().empty()) label = "Work";
  busy_ = true;
  QPointer<AccountsModel> self(this);
  QPointer<AppEnvironment> envp(&e);
  // The handle is kept for cancelGoogle(), and the work gets a stop token to notice the
  // cancelling. A cancelled sign-in is no error to the owner, so it is not reported.
  googleSignIn_ = SettingsTasks::of(e).run(
      [connector, label](std::stop_token stop) { connector->addGoogleAccount(label, stop); },
      [self, envp](std::exception_ptr error, bool cancelled) {
        if (envp) {
          if (!error) {
            envp->syncEngine().restartAccounts();
          } else if (!cancelled) {
            envp->reportError(error);
          }
        }
        // busy_ is cleared after success, failure and cancelling alike, so the page does not stay
        // stuck in a running sign-in.
        if (self) {
          self->busy_ = false;
          self->update();
        }
      });
  update();
  return QStringLiteral("started");
}

void AccountsModel::cancelGoogle() {
  googleSignIn_.cancel();
}

bool AccountsModel::mayAddICloud() {
  if (!env()) return false;
  if (env()->isDemoLaunch()) {
    env()->showPlainToast(
        QStringLiteral("Quit and open Norl without sample mode to add your accounts."));
    return false;
  }
  return true;
}

void AccountsModel::reconnect(const QString& accountId) {
  if (!env() || !env()->accountConnector()) return;
  const std::shared_ptr<AccountConnecting> connector = env()->accountConnector();
  QPointer<AppEnvironment> envp(env());
  SettingsTasks::of(*env()).run([connector, id = accountId.toStdString()](
                                    std::stop_token stop) { connector->reconnect(id, stop); },
                                [envp](std::exception_ptr error, bool cancelled) {
                                  if (envp && error && !cancelled) envp->reportError(error);
                                });
}

// Removal runs as a task, and removing_ holds the id until it ends so that the page can show it
// and a second press is ignored.
void AccountsModel::remove(const QString& accountId) {
  if (!env() || !env()->accountConnector()) return;
  const std::string id = accountId.toStdString();
  if (removing_.contains(id)) return;
  removing_.insert(id);
  const std::shared_ptr<AccountConnecting> connector = env()->accountConnector();
  QPointer<AccountsModel> self(this);
  QPointer<AppEnvironment> envp(env());
  SettingsTasks::of(*env()).run([connector, id](std::stop_token) { connector->removeAccount(id); },
                                [self, envp, id](std::exception_ptr error, bool) {
                                  if (envp && error) envp->reportError(error);
                                  // The id leaves the set after a failure too, so the owner can
                                  // try again.
                                  if (self) {
                                    self->removing_.erase(id);
                                    self->update();
                                  }
                                });
  update();
}

void AccountsModel::requestCalendarAccess() {
  if (!env() || env()->isSnapshot() || !env()->accountConnector()) return;
  const std::shared_ptr<AccountConnecting> connector = env()->accountConnector();
  QPointer<AppEnvironment> envp(env());
  // The answer is shared between the work and the finishing function, which may run after this
  // method has returned, so it cannot be a plain local variable.
  auto granted = std::make_shared<bool>(false);
  SettingsTasks::of(*env()).run(
      [connector, granted](std::stop_token) { *granted = connector->requestEventKitAccess(); },
      [envp, granted](std::exception_ptr error, bool) {
        // Accounts restart only when access was granted; a refusal and an error both pass without
        // a message.
        if (envp && !error && *granted) envp->syncEngine().restartAccounts();
      });
}

bool AccountsModel::clientAcceptable(const QString& clientId, const QString& secret) const {
  return settings::googleClientAcceptable(clientId, secret);
}

// The id goes into the settings without surrounding blanks and the secret into the keychain, so
// the secret stays out of the settings.
void AccountsModel::saveGoogleClient(const QString& clientId, const QString& secret) {
  if (!env()) return;
  const std::string id = settings::trimBlanks(clientId).toStdString();
  env()->store().updateSettings([&id](AppSettings& s) { s.googleClientId = id; });
  Keychain::shared().set(secret.toStdString(), Keychain::googleClientSecret());
  savedClientId_ = id;
}

void AccountsModel::openGoogleConsole() {
  if (env())
    env()->urlOpener().openLink(
        QStringLiteral("https://console.cloud.google.com/apis/credentials"));
}

// ---- iCloud ----

void ICloudModel::setEmail(const QString& email) {
  if (email_ == email) return;
  email_ = email;
  update();
}

void ICloudModel::setPassword(const QString& password) {
  if (password_ == password) return;
  password_ = password;
  // A new password also clears the last error, which was about the old one.
  error_.clear();
  update();
}

// Hints only while the password field holds something that does not look like an app password; an
// error from the last try takes the hint's place.
bool ICloudModel::showHint() const {
  return error_.isEmpty() && !password_.isEmpty() && !settings::looksLikeAppPassword(password_);
}

// Tries the address and password in a task. On success the accounts restart and connected() goes
// out; on failure the page gets a plain sentence in error_ while the log gets the original
// message.
void ICloudModel::connectAccount() {
  if (!env() || !env()->accountConnector() || !canConnect()) return;
  const std::shared_ptr<AccountConnecting> connector = env()->accountConnector();
  busy_ = true;
  error_.clear();
  QPointer<ICloudModel> self(this);
  QPointer<AppEnvironment> envp(env());
  SettingsTasks::of(*env()).run(
      [connector, email = email_.toStdString(), password = password_.toStdString()](
          std::stop_token) { connector->addICloudAccount(email, password, "iCloud"); },
      [self, envp](std::exception_ptr error, bool) {
        if (!error) {
          if (envp) envp->syncEngine().restartAccounts();
          if (self) {
            // busy_ and update() come before connected(), so a listener finds the model no longer
            // busy.
            self->busy_ = false;
            self->update();
            Q_EMIT self->connected();
          }
          return;
        }
        // This wording stands unless a case below gives a better one: needsSignIn explains app
        // passwords, while offline and certificate failures get the text for a server that could
        // not be reached.
        QString text = QStringLiteral("That did not work. Check the address and the password.");
        std::string what;
        try {
          std::rethrow_exception(error);
        } catch (const ProviderError& e) {
          what = e.what();
          if (e.code() == ProviderError::Case::needsSignIn)
            text = QStringLiteral(
                "iCloud refused this password. Use an app-specific password, not "
                "your Apple Account password, with your @icloud.com address.");
          else if (e.code() == ProviderError::Case::offline ||
                   (e.code() == ProviderError::Case::failed &&
                    e.message().starts_with("The certificate of ")))
            text = settings::unreachableServerText(e.message());
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Log::ui.error("iCloud connect failed: %{public}s", what);
        if (self) {
          self->error_ = text;
          self->busy_ = false;
          self->update();
        }
      });
  update();
}

void ICloudModel::openAccountSite() {
  if (env())
    env()->urlOpener().openLink(QStringLiteral("https://account.apple.com/account/manage"));
}

// ---- Calendars ----

void CalendarsModel::refresh() {
  AppEnvironment& e = *env();
  hasConnector_ = e.accountConnector() != nullptr;
  empty_ = e.calendars().empty();
  groups_.clear();
  for (const auto& group : settings::calendarGroups(e.accounts(), e.calendars())) {
    QVariantList calendars;
    for (const CalendarInfo& c : group.calendars)
      calendars.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(c.id)},
                                      {QStringLiteral("name"), QString::fromStdString(c.name)},
                                      {QStringLiteral("color"), UIState::rawText(c.color)},
                                      {QStringLiteral("enabled"), c.enabled}});
    groups_.push_back(QVariantMap{{QStringLiteral("title"), group.title},
                                  {QStringLiteral("calendars"), calendars}});
  }
}

void CalendarsModel::setEnabled(const QString& calendarId, bool enabled) {
  if (!env()) return;
  try {
    env()->store().update<CalendarInfo>(calendarId.toStdString(),
                                        [enabled](CalendarInfo& c) { c.enabled = enabled; });
  } catch (const std::exception&) {
    // A failed switch changes nothing and says nothing; the page shows what is stored.
  }
}

// ---- General ----

void GeneralModel::refresh() {
  AppEnvironment& e = *env();
  launchAtLogin_ = e.settings().launchAtLogin;
  dockBadge_ = e.settings().dockBadge;
  sampleData_ = settings::sampleDataPresent(e.settings(), e.accounts());
  senders_.clear();
  for (const SenderRule& rule : settings::rememberedSenders(e.senderRules()))
    senders_.push_back(
        QVariantMap{{QStringLiteral("email"), QString::fromStdString(rule.email)},
                    {QStringLiteral("detail"), settings::rememberedSenderDetail(rule)}});
}

// Changes the system first and stores the setting only when that worked, so launchAtLogin does not
// claim an entry that could not be written.
void GeneralModel::setLaunchAtLogin(bool on) {
  if (!env()) return;
  try {
    LoginItem::standard().set(on);
  } catch (const std::exception& error) {
    Log::ui.error("Open at login change failed: %{public}s", std::string(error.what()));
    env()->showPlainToast(
        QStringLiteral("The system did not allow it. Try again from the installed app."));
    update();  // the switch goes back to the stored value
    return;
  }
  env()->store().updateSettings([on](AppSettings& s) { s.launchAtLogin = on; });
}

void GeneralModel::setDockBadge(bool on) {
  if (env()) env()->store().updateSettings([on](AppSettings& s) { s.dockBadge = on; });
}

void GeneralModel::forget(const QString& email) {
  if (!env()) return;
  try {
    env()->workspace().forget(email.toStdString());
  } catch (...) {
    env()->reportError(std::current_exception());
  }
}

void GeneralModel::removeSampleData() {
  if (env()) env()->removeSampleData();
}

}  // namespace norl
