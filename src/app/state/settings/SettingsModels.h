#pragma once

// The helper objects the settings window, its sheets and the first run read and act through. Each
// page makes its own (so its view state starts afresh with the page), gives it the application
// state, and reads plain values it recomputes once per change of the records, the settings or the
// services revision; service state (statuses, server, connections) is never read while painting.
// Every rule they apply is in SettingsRules.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/state/settings/SettingsTasks.h"
#include "app/state/shared/KeyedRowsModel.h"
#include "core/models/AgentClient.h"
#include "core/models/RoutineState.h"
#include "core/models/SourceKind.h"

namespace norl {

class AppEnvironment;

// What every helper shares: the application state and one revision that steps after every
// recomputation, for bindings that call the helper's functions.
class SettingsModelBase : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  explicit SettingsModelBase(QObject* parent = nullptr) : QObject(parent) {}
  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] int revision() const { return revision_; }
  // Recomputes now (tests; the helpers follow the application state by themselves).
  Q_INVOKABLE void update();

  // The helpers shown in `window` stop following the application state while it is hidden, and
  // catch up once, as it shows again, when anything changed meanwhile: a window kept hidden
  // (the settings window, made ahead or closed) then costs nothing on every reload. A window
  // drawn without being shown (a snapshot) is not one of these.
  static void pauseWhileHidden(QWindow* window);

 Q_SIGNALS:
  void envChanged();
  void changed();

 protected:
  // Recomputes the cached values from env(), which is set.
  virtual void refresh() = 0;
  // Whether relative times are shown, so the clock's steps matter.
  [[nodiscard]] virtual bool followsClock() const { return false; }
  // Whether the loaded records matter; a helper that reads only the settings and the services
  // (and asks the keyring) follows just those.
  [[nodiscard]] virtual bool followsRecords() const { return true; }

 private:
  // A change of the application state: recomputes now, or once the hidden window shows.
  void follow();
  // The hidden window that holds this helper and pauses it, if any.
  [[nodiscard]] QWindow* pausedBy() const;

  QPointer<AppEnvironment> env_;
  int revision_ = 0;
  bool stale_ = false;
  QPointer<QWindow> waitingOn_;
};

// The window frame: the tabs and the held count beside Activity.
class SettingsFrameModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(int heldCount READ heldCount NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] QVariantList tabs() const;
  [[nodiscard]] int heldCount() const { return heldCount_; }
  Q_INVOKABLE void choose(const QString& tab);

 protected:
  void refresh() override;

 private:
  int heldCount_ = 0;
};

// The assistant chooser, its status control and the assistant sheet.
class AssistantModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasRoutine READ hasRoutine NOTIFY changed)
  // The sheet's starting choice: the hand-off program and the routine's level.
  Q_PROPERTY(QString settingsClient READ settingsClient NOTIFY changed)
  Q_PROPERTY(QString settingsLevel READ settingsLevel NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] bool hasRoutine() const { return hasRoutine_; }
  [[nodiscard]] QString settingsClient() const { return settingsClient_; }
  [[nodiscard]] QString settingsLevel() const { return settingsLevel_; }

  Q_INVOKABLE QString status(const QString& client) const;
  Q_INVOKABLE QString name(const QString& client) const;
  Q_INVOKABLE QString detail(const QString& client) const;
  Q_INVOKABLE QString levelTitle(const QString& level) const;
  Q_INVOKABLE QString levelDetail(const QString& level) const;
  Q_INVOKABLE bool canTurnOn(const QString& client) const;
  // The chooser came on screen: starts one probe and gives the program to show as chosen.
  Q_INVOKABLE QString appear(const QString& client);
  Q_INVOKABLE void signIn(const QString& client);
  Q_INVOKABLE void getApp(const QString& client);
  Q_INVOKABLE void turnOn(const QString& client, const QString& level);
  Q_INVOKABLE void notNow();
  Q_INVOKABLE void openPrivacy();

 protected:
  void refresh() override;

 private:
  bool hasRoutine_ = false;
  std::map<AgentClient, AssistantStatus> statuses_;
  QString settingsClient_;
  QString settingsLevel_;
};

// The Accounts page and the first run's mail and calendar steps: the account list, the Google
// sign-in, signing in again, removal and the request for this computer's calendars.
class AccountsModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool hasConnector READ hasConnector NOTIFY changed)
  Q_PROPERTY(bool isDemoLaunch READ isDemoLaunch NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool offersICloud READ offersICloud NOTIFY changed)
  Q_PROPERTY(bool hasAccounts READ hasAccounts NOTIFY changed)
  Q_PROPERTY(QStringList removing READ removing NOTIFY changed)
  // The same rows for the page's list, each kept by its account's id: a status line that
  // changes with every pass (or the clock) leaves the keyboard on the row's button.
  Q_PROPERTY(norl::KeyedRowsModel* shownRows READ shownRows CONSTANT)

 public:
  explicit AccountsModel(QObject* parent = nullptr);
  [[nodiscard]] const QVariantList& rows() const { return rows_; }
  [[nodiscard]] KeyedRowsModel* shownRows() const { return shownRows_; }
  [[nodiscard]] bool hasConnector() const { return hasConnector_; }
  [[nodiscard]] bool isDemoLaunch() const { return isDemoLaunch_; }
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] bool offersICloud() const { return offersICloud_; }
  [[nodiscard]] bool hasAccounts() const { return !rows_.isEmpty(); }
  [[nodiscard]] QStringList removing() const;

  // Starts a Google sign-in; "askClient" when the owner must first give a client (the caller
  // shows the client sheet), "refused" in a sample launch, else "started" or "" (nothing).
  // firstRun: the first account added there is labelled "Work".
  Q_INVOKABLE QString addGoogle(bool firstRun);
  Q_INVOKABLE void cancelGoogle();
  // "Add iCloud": false in a sample launch (after its toast).
  Q_INVOKABLE bool mayAddICloud();
  Q_INVOKABLE void reconnect(const QString& accountId);
  Q_INVOKABLE void remove(const QString& accountId);
  Q_INVOKABLE void requestCalendarAccess();
  Q_INVOKABLE bool clientAcceptable(const QString& clientId, const QString& secret) const;
  // Stores the owner's Google client; the next addGoogle sees it at once.
  Q_INVOKABLE void saveGoogleClient(const QString& clientId, const QString& secret);
  Q_INVOKABLE void openGoogleConsole();

 protected:
  void refresh() override;
  [[nodiscard]] bool followsClock() const override { return true; }

 private:
  QVariantList rows_;
  KeyedRowsModel* shownRows_;
  bool hasConnector_ = false;
  bool isDemoLaunch_ = false;
  bool busy_ = false;
  bool offersICloud_ = true;
  // The client id saved by the sheet, until the reloaded settings carry it.
  std::optional<std::string> savedClientId_;
  std::set<std::string> removing_;
  SettingsTasks::Handle googleSignIn_;
};

// The iCloud sign-in form.
class ICloudModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool showHint READ showHint NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] QString email() const { return email_; }
  void setEmail(const QString& email);
  [[nodiscard]] QString password() const { return password_; }
  // A changed password clears the error.
  void setPassword(const QString& password);
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] QString error() const { return error_; }
  [[nodiscard]] bool showHint() const;
  [[nodiscard]] bool canConnect() const {
    return !busy_ && !email_.isEmpty() && !password_.isEmpty();
  }
  Q_INVOKABLE void connectAccount();
  Q_INVOKABLE void openAccountSite();

 Q_SIGNALS:
  // The account was added.
  void connected();

 protected:
  void refresh() override {}

 private:
  QString email_;
  QString password_;
  bool busy_ = false;
  QString error_;
};

// The Calendars page and the first run's calendar step.
class CalendarsModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool hasConnector READ hasConnector NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] const QVariantList& groups() const { return groups_; }
  [[nodiscard]] bool empty() const { return empty_; }
  [[nodiscard]] bool hasConnector() const { return hasConnector_; }
  Q_INVOKABLE void setEnabled(const QString& calendarId, bool enabled);

 protected:
  void refresh() override;

 private:
  QVariantList groups_;
  bool empty_ = true;
  bool hasConnector_ = false;
};

// The first run's steps and its two endings.
class FirstRunModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] bool hasAccount() const { return hasAccount_; }
  Q_INVOKABLE QString hint(int step) const;
  // "continue", "back", "notNow" or "turnOn": moves the step, or ends the first run.
  Q_INVOKABLE void move(const QString& event);
  // "Look around with sample data".
  Q_INVOKABLE void lookAround();

 protected:
  void refresh() override;

 private:
  bool hasAccount_ = false;
};

// The Assistant page: the two assistants and the routine, the hand-off program, the sending
// rules, the hand-off servers, the instructions, the connected agents and the agent server.
class AgentsModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantMap page READ page NOTIFY changed)
  // The connected agents, one row each, kept while their texts change (an agent at work changes
  // its line with every call).
  Q_PROPERTY(norl::KeyedRowsModel* agentRows READ agentRows CONSTANT)
  // The assistants' rows (page.assistants) kept by their program: their details change with
  // every agent call too, and the routine's level menu stays open meanwhile.
  Q_PROPERTY(norl::KeyedRowsModel* assistantRows READ assistantRows CONSTANT)

 public:
  explicit AgentsModel(QObject* parent = nullptr);
  [[nodiscard]] const QVariantMap& page() const { return page_; }
  [[nodiscard]] KeyedRowsModel* agentRows() const { return agentRows_; }
  [[nodiscard]] KeyedRowsModel* assistantRows() const { return assistantRows_; }

  Q_INVOKABLE void setRoutineLevel(const QString& level);
  Q_INVOKABLE void turnOnFor(const QString& client);
  Q_INVOKABLE void chooseRunWith(const QString& client);
  Q_INVOKABLE void lookAgain();
  Q_INVOKABLE void setHandoffLevel(const QString& level);
  // The routine switch; true when the assistant sheet must open instead.
  Q_INVOKABLE bool switchRoutine(bool on);
  Q_INVOKABLE void setAskBeforeSend(bool on);
  Q_INVOKABLE void setNewRecipientsWait(bool on);
  Q_INVOKABLE void setUndoSeconds(int seconds);
  Q_INVOKABLE void toggleServer(const QString& name);
  Q_INVOKABLE void performProblem();
  Q_INVOKABLE void setAgentLevel(const QString& agentId, const QString& level);
  Q_INVOKABLE void resumeAgent(const QString& agentId);
  Q_INVOKABLE void revokeAgent(const QString& agentId);
  Q_INVOKABLE void startServer();
  Q_INVOKABLE void stopServer();
  Q_INVOKABLE QString defaultInstructions() const;
  // Saves the instructions: the shown text always, the file only outside sample mode.
  Q_INVOKABLE void saveInstructions(const QString& text);

 protected:
  void refresh() override;
  [[nodiscard]] bool followsClock() const override { return true; }

 private:
  QVariantMap page_;
  KeyedRowsModel* agentRows_;
  KeyedRowsModel* assistantRows_;
};

// The connect sheet of one agent program: its agent and token, the masked command, the level.
class ConnectAgentModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString client READ client WRITE setClient NOTIFY changed)
  Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] QString client() const;
  void setClient(const QString& client);
  [[nodiscard]] const QVariantMap& sheet() const { return sheet_; }
  // Finds the client's agent and token, or makes an agent; runs when the sheet shows.
  Q_INVOKABLE void prepare();
  // Puts the whole command on the clipboard; the agent is then kept.
  Q_INVOKABLE void copy();
  Q_INVOKABLE void setLevel(const QString& level);
  // The owner finished the sheet (Done): the agent it shows is kept.
  Q_INVOKABLE void complete();
  // The sheet went away otherwise: an agent it made is removed again, unless its command was
  // copied or the program has already called with it.
  Q_INVOKABLE void abandon();

 protected:
  void refresh() override;

 private:
  [[nodiscard]] std::string fullCommand() const;
  bool madeHere_ = false;  // prepare() made the agent shown
  bool kept_ = false;
  AgentClient client_ = AgentClient::claudeCode;
  std::optional<std::string> agentId_;
  std::optional<std::string> token_;  // the plain token: only here while the sheet is open
  QVariantMap sheet_;
};

// The Sources page: the four sources, their sign-ins and the Slack switches.
class SourcesModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool hasConnector READ hasConnector NOTIFY changed)
  Q_PROPERTY(QString githubCode READ githubCode NOTIFY changed)
  Q_PROPERTY(QVariantMap slack READ slack NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] const QVariantList& rows() const { return rows_; }
  [[nodiscard]] bool hasConnector() const { return hasConnector_; }
  [[nodiscard]] QString githubCode() const { return githubCode_; }
  [[nodiscard]] const QVariantMap& slack() const { return slack_; }

  // "slack", "granola" or "github".
  Q_INVOKABLE void signIn(const QString& kind);
  Q_INVOKABLE void cancel(const QString& kind);
  Q_INVOKABLE void disconnectSource(const QString& kind);
  Q_INVOKABLE void copyCode();
  Q_INVOKABLE void openGitHub();
  // "directMessages", "groupMessages" or "mentions".
  Q_INVOKABLE void setSlack(const QString& field, bool on);

 protected:
  void refresh() override;
  [[nodiscard]] bool followsRecords() const override { return false; }

 private:
  std::map<SourceKind, SettingsTasks::Handle> signIns_;
  QString githubCode_;
  QString githubUrl_;
  QVariantList rows_;
  KeyedRowsModel* shownRows_;
  bool hasConnector_ = false;
  QVariantMap slack_;
};

// The sheet that connects a source with a pasted token or key.
class SourceConnectModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
  Q_PROPERTY(QString credential READ credential WRITE setCredential NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QVariantMap help READ help NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] QString kind() const;
  void setKind(const QString& kind);
  [[nodiscard]] QString credential() const { return credential_; }
  void setCredential(const QString& credential);
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] QString error() const { return error_; }
  [[nodiscard]] const QVariantMap& help() const { return help_; }
  Q_INVOKABLE void connectSource();
  Q_INVOKABLE void openHelp();

 Q_SIGNALS:
  void connected();

 protected:
  void refresh() override;

 private:
  SourceKind kind_ = SourceKind::github;
  QString credential_;
  bool busy_ = false;
  QString error_;
  QVariantMap help_;
};

// The Activity page: what agents did, by filter, with what each entry offers.
class ActivityModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
  Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // The same rows for the page's list, each kept by its entry's id: an agent at work adds an
  // entry, and the rows the owner reads (or has the keyboard on) stay where they are.
  Q_PROPERTY(norl::KeyedRowsModel* shownRows READ shownRows CONSTANT)

 public:
  explicit ActivityModel(QObject* parent = nullptr);
  [[nodiscard]] KeyedRowsModel* shownRows() const { return shownRows_; }
  [[nodiscard]] QString filter() const;
  void setFilter(const QString& filter);
  [[nodiscard]] const QVariantList& tabs() const { return tabs_; }
  [[nodiscard]] const QVariantList& rows() const { return rows_; }
  Q_INVOKABLE void undo(const QString& activityId);
  Q_INVOKABLE void openConversation(const QString& conversationId);
  Q_INVOKABLE void openEvent(const QString& eventId);

 protected:
  void refresh() override;
  [[nodiscard]] bool followsClock() const override { return true; }

 private:
  int filter_ = 0;  // the ActivityFilter case
  QVariantList tabs_;
  QVariantList rows_;
  KeyedRowsModel* shownRows_;
};

// The General page.
class GeneralModel : public norl::SettingsModelBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
  Q_PROPERTY(bool dockBadge READ dockBadge NOTIFY changed)
  Q_PROPERTY(QVariantList senders READ senders NOTIFY changed)
  Q_PROPERTY(bool sampleData READ sampleData NOTIFY changed)

 public:
  using SettingsModelBase::SettingsModelBase;
  [[nodiscard]] bool launchAtLogin() const { return launchAtLogin_; }
  [[nodiscard]] bool dockBadge() const { return dockBadge_; }
  [[nodiscard]] const QVariantList& senders() const { return senders_; }
  [[nodiscard]] bool sampleData() const { return sampleData_; }
  Q_INVOKABLE void setLaunchAtLogin(bool on);
  Q_INVOKABLE void setDockBadge(bool on);
  Q_INVOKABLE void forget(const QString& email);
  Q_INVOKABLE void removeSampleData();

 protected:
  void refresh() override;

 private:
  bool launchAtLogin_ = false;
  bool dockBadge_ = true;
  QVariantList senders_;
  bool sampleData_ = false;
};

}  // namespace norl
