/*
 * Turns connection state, settings and the activity log into the maps QML reads, and carries the
 * page's actions back to the environment. Sign-ins and pasted credentials follow one path: a
 * SettingsTasks worker calls the connector, and its ending on the main thread restarts the
 * sources, raises the services revision and shows a toast. The models keep only page state, such
 * as running sign-ins, a busy flag or the chosen filter; a task may outlive its model, so endings
 * test weak pointers first.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QWindow>

#include "app/state/settings/SettingsModels.h"
#include "app/state/settings/SettingsRules.h"
#include "app/state/settings/SettingsText.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "core/models/Event.h"
#include "core/sync/SourceConnecting.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "sources/SourceState.h"

namespace norl {

namespace {

using settings::shorthand::k;
using settings::shorthand::q;

std::optional<SourceKind> kindFrom(const QString& raw) {
  return settings::fromText<SourceKind>(raw);
}

// The words QML matches on to pick a row's control. There is no default label, so a compiler can
// point out an enumerator added later; connect shares the return after the switch.
QString controlText(settings::SourceControl c) {
  switch (c) {
    case settings::SourceControl::connectedMenu:
      return k("connected");
    case settings::SourceControl::slackColumn:
      return k("slack");
    case settings::SourceControl::githubColumn:
      return k("github");
    case settings::SourceControl::granolaColumn:
      return k("granola");
    case settings::SourceControl::connect:
      break;
  }
  return k("connect");
}

// Same scheme as controlText, but none gives an empty string, which tells QML that the row has no
// extra block.
QString blockText(settings::SourceBlock b) {
  switch (b) {
    case settings::SourceBlock::githubCode:
      return k("githubCode");
    case settings::SourceBlock::granolaWaiting:
      return k("granolaWaiting");
    case settings::SourceBlock::slackWaiting:
      return k("slackWaiting");
    case settings::SourceBlock::slackToggles:
      return k("slackToggles");
    case settings::SourceBlock::none:
      break;
  }
  return {};
}

// Brings the main window forward, when there is one (the window made from NorlMainWindow.qml).
void raiseMainWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    // Qt names the class of a QML-defined window after its file plus a generated suffix, so only
    // the start of the name can be compared. The object name "main" is accepted as well.
    if (!QString::fromLatin1(window->metaObject()->className())
             .startsWith(QStringLiteral("NorlMainWindow")) &&
        window->objectName() != QStringLiteral("main"))
      continue;
    window->show();
    window->raise();
    window->requestActivate();
  }
}

}  // namespace

// ---- Sources ----

void SourcesModel::refresh() {
  // Expects env() to be set. Without a connector the rows are still made, each as not connected,
  // and hasConnector_ tells the page why.
  AppEnvironment& e = *env();
  SourceConnecting* connector = e.sourceConnector().get();
  hasConnector_ = connector != nullptr;
  const bool browserSlack = connector && connector->slackBrowserSignInAvailable();
  const SourceSettings& sources = e.settings().sources;
  rows_.clear();
  for (const SourceKind kind : settings::kSettingsSources) {
    // One keyring read per source and change, never per paint.
    const bool connected = connector && connector->isConnected(kind);
    // A source counts as signing in for as long as its handle is in signIns_, that is until the
    // task's ending has run, not merely until cancel() was called.
    const bool signingIn = signIns_.contains(kind);
    // Why the source stopped, when its token was refused.
    const auto refusal = connected ? std::nullopt : SourceState::signInReason(kind, e.store());
    rows_.push_back(QVariantMap{
        {k("kind"), q(enumText(kind))},
        {k("title"), q(title(kind))},
        {k("symbol"), settings::sourceSymbol(kind)},
        {k("detail"), settings::sourceDetail(kind, connected, sources, refusal)},
        {k("connected"), connected},
        {k("signingIn"), signingIn},
        {k("control"), controlText(settings::sourceControl(kind, connected, browserSlack))},
        {k("block"), blockText(settings::sourceBlock(kind, connected, signingIn))},
        {k("divider"), settings::sourceRowDivider(kind, connected, signingIn)}});
  }
  slack_ = QVariantMap{{k("directMessages"), sources.showsSlackDirectMessages()},
                       {k("groupMessages"), sources.showsSlackGroupMessages()},
                       {k("mentions"), sources.showsSlackMentions()}};
}

void SourcesModel::signIn(const QString& raw) {
  const auto kind = kindFrom(raw);
  // One sign-in per source at a time: a second click while the first runs is ignored, but another
  // source may start alongside it.
  if (!env() || !kind || signIns_.contains(*kind)) return;
  // A shared pointer of its own keeps the connector alive for the worker, even if the environment
  // is given another one meanwhile.
  const std::shared_ptr<SourceConnecting> connector = env()->sourceConnector();
  if (!connector) return;
  QPointer<AppEnvironment> envp(env());
  QPointer<SourcesModel> self(this);
  // The connector calls these from its own thread; the work happens on the main thread.
  const SourceConnecting::OpenURL openURL = [envp](const std::string& url) {
    QMetaObject::invokeMethod(qApp, [envp, url] {
      if (envp) envp->urlOpener().openLink(QString::fromStdString(url));
    });
  };
  const SourceConnecting::ShowCode showCode = [envp, self](const std::string& code,
                                                           const std::string& url) {
    QMetaObject::invokeMethod(qApp, [envp, self, code, url] {
      // With the page gone, the code still reaches the clipboard and the link still opens, so the
      // sign-in can be finished without it.
      if (self) {
        self->githubCode_ = QString::fromStdString(code);
        self->githubUrl_ = QString::fromStdString(url);
        self->update();
      }
      if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(code));
      }
      if (envp) envp->urlOpener().openLink(QString::fromStdString(url));
    });
  };
  // Hides the key helper of the same name for the rest of this method, so map keys cannot be made
  // with it here.
  const SourceKind k = *kind;
  // Written by the worker and read by the ending. The ending is posted only after the work
  // returned, so the two never touch it at once.
  auto result = std::make_shared<std::string>();
  // A code left from an earlier attempt must not show while the new one is awaited.
  if (k == SourceKind::github) githubCode_.clear();
  // The ending is queued to the main thread, so it cannot run before the handle is stored here.
  // Were it to run first, its erase would find nothing and the source would stay marked as signing
  // in.
  signIns_[k] = SettingsTasks::of(*env()).run(
      [connector, k, openURL, showCode, result](std::stop_token stop) {
        if (k == SourceKind::slack) *result = connector->connectSlackInBrowser(openURL, stop);
        if (k == SourceKind::granola) *result = connector->connectGranolaInBrowser(openURL, stop);
        if (k == SourceKind::github) *result = connector->connectGitHub(showCode, stop);
      },
      [envp, self, k, result](std::exception_ptr error, bool cancelled) {
        if (envp) {
          // Success is judged by the missing error alone: a cancel that came too late to stop the
          // work still counts as connected. A failure after a cancel is passed over in silence.
          if (!error) {
            envp->syncEngine().restartSources();
            envp->setServicesRevision(envp->servicesRevision() + 1);
            envp->showPlainToast(q(title(k)) + QStringLiteral(": ") +
                                 QString::fromStdString(*result));
          } else if (!cancelled) {
            envp->reportError(error);
          }
        }
        if (self) {
          // Erased on success, failure and cancel alike; until then signIn() refuses this source.
          self->signIns_.erase(k);
          if (k == SourceKind::github) self->githubCode_.clear();
          self->update();
        }
      });
  update();
}

void SourcesModel::cancel(const QString& raw) {
  const auto kind = kindFrom(raw);
  if (!kind) return;
  // Only asks the task to stop. The entry stays until the ending erases it, so the row goes on
  // showing the sign-in for that long.
  if (const auto it = signIns_.find(*kind); it != signIns_.end()) it->second.cancel();
}

void SourcesModel::disconnectSource(const QString& raw) {
  const auto kind = kindFrom(raw);
  if (!env() || !kind) return;
  if (auto& connector = env()->sourceConnector()) connector->disconnect(*kind);
  env()->syncEngine().restartSources();
  // setServicesRevision() signals only a changed number, so it is raised by one rather than set to
  // a fixed value.
  env()->setServicesRevision(env()->servicesRevision() + 1);
}

void SourcesModel::copyCode() {
  if (githubCode_.isEmpty()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(githubCode_);
  }
}

void SourcesModel::openGitHub() {
  if (env() && !githubUrl_.isEmpty()) env()->urlOpener().openLink(githubUrl_);
}

void SourcesModel::setSlack(const QString& field, bool on) {
  if (!env()) return;
  env()->store().updateSettings([&field, on](AppSettings& s) {
    // The names are the keys refresh() puts in slack_. Any other name leaves the settings as they
    // were.
    if (field == QStringLiteral("directMessages")) s.sources.slackDirectMessages = on;
    if (field == QStringLiteral("groupMessages")) s.sources.slackGroupMessages = on;
    if (field == QStringLiteral("mentions")) s.sources.slackMentions = on;
  });
}

// ---- Pasted credentials ----

QString SourceConnectModel::kind() const {
  return q(enumText(kind_));
}

void SourceConnectModel::setKind(const QString& raw) {
  const auto kind = kindFrom(raw);
  if (!kind || *kind == kind_) return;
  kind_ = *kind;
  update();
}

void SourceConnectModel::setCredential(const QString& credential) {
  if (credential_ == credential) return;
  credential_ = credential;
  update();
}

void SourceConnectModel::refresh() {
  settings::CredentialHelpText help = settings::noConnectorHelp();
  if (auto& connector = env()->sourceConnector()) {
    const auto h = connector->credentialHelp(kind_);
    // Copied into QStrings of its own, replacing the no-connector text set above.
    help = {QString::fromStdString(h.label), QString::fromStdString(h.help),
            QString::fromStdString(h.url)};
  }
  // A link that fails usableLink() becomes an empty string, which openHelp() takes as nothing to
  // open.
  help_ = QVariantMap{{k("title"), QStringLiteral("Connect ") + q(title(kind_))},
                      {k("label"), help.label},
                      {k("help"), help.help},
                      {k("link"), settings::usableLink(help.link) ? help.link : QString()}};
}

void SourceConnectModel::connectSource() {
  if (!env() || busy_ || credential_.isEmpty()) return;
  const std::shared_ptr<SourceConnecting> connector = env()->sourceConnector();
  if (!connector) return;
  // Set before the task starts and cleared by either ending, so a second press cannot send the
  // credential twice.
  busy_ = true;
  error_.clear();
  auto result = std::make_shared<std::string>();
  QPointer<AppEnvironment> envp(env());
  QPointer<SourceConnectModel> self(this);
  // Copied now, because setKind() may change kind_ while the task runs; the toast must name the
  // source that was connected.
  const SourceKind kind = kind_;
  // The handle is dropped and the stop token ignored: once started, this call runs until the
  // connector returns or throws.
  SettingsTasks::of(*env()).run(
      [connector, kind, credential = credential_.toStdString(), result](std::stop_token) {
        *result = connector->connect(kind, credential);
      },
      [envp, self, kind, result](std::exception_ptr error, bool) {
        if (!error) {
          if (envp) {
            envp->syncEngine().restartSources();
            envp->setServicesRevision(envp->servicesRevision() + 1);
            envp->showPlainToast(q(title(kind)) + QStringLiteral(": ") +
                                 QString::fromStdString(*result));
          }
          if (self) {
            // Cleared before the signal, so whoever handles connected() finds the model idle.
            self->busy_ = false;
            self->update();
            Q_EMIT self->connected();
          }
          return;
        }
        std::string what = "unknown";
        try {
          // Rethrown only to read its text, which goes to the log; the page gets a fixed sentence.
          // Anything not derived from std::exception is logged as "unknown".
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Log::ui.error("Source connect failed: %{public}s", what);
        if (self) {
          self->error_ = QStringLiteral("That key did not work. Check it and try again.");
          self->busy_ = false;
          self->update();
        }
      });
  update();
}

void SourceConnectModel::openHelp() {
  const QString link = help_.value(k("link")).toString();
  if (env() && !link.isEmpty()) env()->urlOpener().openLink(link);
}

// ---- Activity ----

QString ActivityModel::filter() const {
  // The order must match the values of settings::ActivityFilter, since filter_ is used as the
  // index: 3 gives "held". A value past the end makes at() throw.
  static const std::array<QString, 4> names{k("all"), k("sent"), k("changes"), k("held")};
  return names.at(static_cast<size_t>(filter_));
}

void ActivityModel::setFilter(const QString& raw) {
  const auto f = settings::activityFilterFromText(raw);
  if (!f || static_cast<int>(*f) == filter_) return;
  filter_ = static_cast<int>(*f);
  update();
}

ActivityModel::ActivityModel(QObject* parent)
    : SettingsModelBase(parent),
      shownRows_(new KeyedRowsModel({"entryId", "fields"}, "entryId", this)) {}

void ActivityModel::refresh() {
  AppEnvironment& e = *env();
  // The held count below is taken from this whole list, not from the filtered rows, so it stays
  // the same whichever tab is open.
  const auto agent = settings::agentEntries(e.activity());
  tabs_ = QVariantList{QVariantMap{{k("value"), k("all")}, {k("title"), k("All")}},
                       QVariantMap{{k("value"), k("sent")}, {k("title"), k("Sent")}},
                       QVariantMap{{k("value"), k("changes")}, {k("title"), k("Changes")}},
                       QVariantMap{{k("value"), k("held")},
                                   {k("title"), QStringLiteral("Held for you")},
                                   {k("count"), settings::heldEntries(agent)}}};
  const auto awaiting = [&e](const std::string& id) {
    const auto event = e.store().get<Event>(id);
    // An event that is no longer in the store, or whose flag is unset, counts as not awaiting
    // approval.
    return event && event->awaitingApproval.value_or(false);
  };
  rows_.clear();
  for (const ActivityEntry& entry :
       settings::shownEntries(agent, static_cast<settings::ActivityFilter>(filter_))) {
    const auto t = settings::activityTrailing(entry, awaiting);
    rows_.push_back(QVariantMap{{k("id"), QString::fromStdString(entry.id)},
                                {k("time"), e.timeLabel(UIState::toDateTime(entry.date))},
                                {k("summary"), QString::fromStdString(entry.summary)},
                                {k("undone"), entry.undone},
                                {k("held"), entry.activityKind == ActivityKind::held},
                                {k("note"), t.note},
                                {k("review"), t.review},
                                {k("reviewEvent"), t.reviewEvent},
                                {k("open"), t.open},
                                {k("undo"), t.undo},
                                {k("target"), t.targetId}});
  }
  shownRows_->setMaps(rows_, k("id"));
}

void ActivityModel::undo(const QString& activityId) {
  if (env()) env()->undo(activityId.toStdString());
}

void ActivityModel::openConversation(const QString& conversationId) {
  if (!env()) return;
  raiseMainWindow();
  env()->openConversation(conversationId.toStdString());
  raiseMainWindow();
}

void ActivityModel::openEvent(const QString& eventId) {
  if (!env()) return;
  const auto event = env()->store().get<Event>(eventId.toStdString());
  raiseMainWindow();
  env()->go(Place::calendar);
  // The calendar moves only when the event was found; otherwise it opens where it last stood, with
  // the id still selected.
  if (event) env()->ui()->setCalendarAnchor(event->start);
  env()->ui()->setSelectedEventId(eventId.toStdString());
  raiseMainWindow();
}

}  // namespace norl
