#pragma once

// The rules behind the settings window and the first run: every sentence, order, split and choice
// those screens show, as plain functions of the records (the present passed in). The screens and
// their helper objects only call these.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/shared/RoutineButton.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"
#include "core/models/AgentRecord.h"
#include "core/models/AppSettings.h"
#include "core/models/CalendarInfo.h"
#include "core/models/OutboxItem.h"
#include "core/models/RoutineState.h"
#include "core/models/SenderRule.h"
#include "core/models/SourceKind.h"
#include "core/util/Clock.h"

namespace norl::settings {

// ---- Window frame ----

// Held messages waiting for the owner; none when there are none.
[[nodiscard]] std::optional<int> heldCount(const std::vector<OutboxItem>& outbox);

// ---- Assistant views ----

// What the routine does at a level, with the outbox undo window.
[[nodiscard]] QString routineDetail(AgentLevel level, int64_t undoSeconds);
// The chooser's own level titles ("Sort only", "Sort and draft", "Send").
[[nodiscard]] QString chooserLevelTitle(AgentLevel level);
// "Uses your Claude subscription." and one sentence for the program's status.
[[nodiscard]] QString assistantDetail(AgentClient client, AssistantStatus status);
// The programs the chooser offers, in order.
inline constexpr std::array kChooserClients{AgentClient::claudeCode, AgentClient::codex};
// The chooser's choice when it comes on screen: the current one while it is ready, else the first
// ready program, else the current one. Without a routine every status is unknown.
[[nodiscard]] AgentClient chooserAppearChoice(
    AgentClient current, bool hasRoutine,
    const std::function<AssistantStatus(AgentClient)>& status);

// ---- Agents page ----

[[nodiscard]] QString instructionsSummary(const QString& instructions);

// The pause line (the routine is on and paused), else the last failure of a routine that is on;
// none when there is nothing to report.
[[nodiscard]] std::optional<RoutinePauseLine> routineProblem(
    const std::optional<RoutinePauseLine>& pause, const AppSettings& settings,
    const RoutineState& state);
[[nodiscard]] QString routineButtonTitle(RoutineButton::Kind kind);

// The detail of an assistant row; n sorted today.
[[nodiscard]] QString assistantRowDetail(AgentClient client, AssistantStatus status, bool inForce,
                                         int sortedToday);
enum class AssistantRowControl { levelMenu, statusControl, turnOn };
[[nodiscard]] AssistantRowControl assistantRowControl(AssistantStatus status, bool inForce,
                                                      bool routineOnWithOther);
// "Claude" alone when ready, else "Claude (signed out)".
[[nodiscard]] QString runWithItem(AgentClient client, bool hasRoutine, AssistantStatus status);
[[nodiscard]] QString handoffLevelLabel(AgentLevel level);
[[nodiscard]] QString routineSwitchDetail(const AppSettings& settings);
[[nodiscard]] QString askBeforeSendDetail(const SendingRules& rules);
[[nodiscard]] QString newRecipientsDetail(const SendingRules& rules);
// "Off" for 0, else "N seconds".
[[nodiscard]] QString undoLabel(int64_t seconds);
inline constexpr std::array<int64_t, 5> kUndoWindows{0, 5, 10, 20, 30};
[[nodiscard]] QString handoffServersDetail(AgentClient client);
// Ticks or unticks one server name: a ticked name goes with all its copies.
[[nodiscard]] std::vector<std::string> toggleServer(std::vector<std::string> allowed,
                                                    const std::string& name);

struct ServerLine {
  QString text;
  QString tone;  // "done", "needs", "neutral"
  bool isError = false;
  QString button;  // "Stop", "Start" or empty
  bool operator==(const ServerLine&) const = default;
};
[[nodiscard]] ServerLine serverLine(bool hasServer, bool running, int64_t port,
                                    const std::optional<std::string>& lastError);

// ---- Connected agents ----

// Clients without a connected agent that get a "Connect" row.
[[nodiscard]] std::vector<AgentClient> missingClients(const std::vector<AgentRecord>& connected);
// "Paused", "Waiting for its first call", "Active 3 h ago · 2 actions today".
[[nodiscard]] QString agentActivityLine(const AgentRecord& agent,
                                        const std::vector<ActivityEntry>& activity, Date present);
// Every occurrence of the token as its first 8 characters and 8 bullets.
[[nodiscard]] QString maskToken(const QString& command, const QString& token);
// The name of an agent made from the connect sheet.
[[nodiscard]] std::string newAgentName(AgentClient client);
[[nodiscard]] QString connectInstruction(AgentClient client);
[[nodiscard]] QString connectLevelDetail(AgentLevel level, int64_t undoSeconds);
[[nodiscard]] QString connectionStatusLine(AgentClient client, bool connected);

// ---- Accounts ----

// waitingChanges: the account's conversation changes its mail server has not taken yet.
[[nodiscard]] QString accountStatusLine(const Account& account, Date present,
                                        int waitingChanges = 0);
// The first run's detail of a listed account.
[[nodiscard]] QString firstRunAccountDetail(AccountKind kind);
// Whether the first run still offers iCloud: while no iCloud account is listed.
[[nodiscard]] bool offersICloud(const std::vector<Account>& accounts);
// "Continue" of the Google client sheet: the installed-app suffix in the id and a secret.
[[nodiscard]] bool googleClientAcceptable(const QString& clientId, const QString& secret);
// The id stored: without leading and trailing spaces and tabs.
[[nodiscard]] QString trimBlanks(const QString& text);
// Whether a text has the shape of an app-specific password: 16 ASCII letters once hyphens and
// plain spaces are dropped.
[[nodiscard]] bool looksLikeAppPassword(const QString& text);
// Whether a stored Google client id counts as set (as stored: blanks count).
[[nodiscard]] bool hasStoredGoogleClient(const AppSettings& settings);

// What a sign-in form says when the mail server could not be asked at all (the failure of the
// connection, in its own words): a server that did not answer, or one whose certificate is not
// trusted, is not told to check the address and the password.
[[nodiscard]] QString unreachableServerText(const std::string& failure);

// ---- First run ----

enum class FirstRunEvent { continueOn, back, lookAround, notNow, turnOn };
struct FirstRunMove {
  int step = 1;        // the step shown after the event
  bool ended = false;  // the first run is over
  bool recordsDone = false;
  bool operator==(const FirstRunMove&) const = default;
};
// One step of the first run; an event a step does not offer leaves it where it is. Continue on
// the mail step needs an account.
[[nodiscard]] FirstRunMove firstRunMove(int step, FirstRunEvent event, bool hasAccount);
// The footer's hint of a step.
[[nodiscard]] QString firstRunHint(int step);

// ---- Sources ----

inline constexpr std::array kSettingsSources{SourceKind::granola, SourceKind::github,
                                             SourceKind::slack, SourceKind::intercom};
[[nodiscard]] QString sourceDescription(SourceKind kind);
[[nodiscard]] QString sourceSymbol(SourceKind kind);
// A source that is not connected because it was refused says why ("Needs sign-in: " + reason).
[[nodiscard]] QString sourceDetail(SourceKind kind, bool connected, const SourceSettings& sources,
                                   const std::optional<std::string>& refusal = std::nullopt);
enum class SourceControl { connectedMenu, slackColumn, githubColumn, granolaColumn, connect };
[[nodiscard]] SourceControl sourceControl(SourceKind kind, bool connected, bool browserSlack);
enum class SourceBlock { none, githubCode, granolaWaiting, slackWaiting, slackToggles };
[[nodiscard]] SourceBlock sourceBlock(SourceKind kind, bool connected, bool signingIn);
// The row's own line: only when no block follows it.
[[nodiscard]] bool sourceRowDivider(SourceKind kind, bool connected, bool signingIn);
struct CredentialHelpText {
  QString label;
  QString help;
  QString link;  // empty: no "Where to get it"
  bool operator==(const CredentialHelpText&) const = default;
};
// What the credential sheet shows without a connector.
[[nodiscard]] CredentialHelpText noConnectorHelp();
// Whether a link text forms an address the sheet may open (http or https).
[[nodiscard]] bool usableLink(const QString& link);

// ---- Calendars ----

struct CalendarGroup {
  QString title;
  std::vector<CalendarInfo> calendars;
};
[[nodiscard]] std::vector<CalendarGroup> calendarGroups(const std::vector<Account>& accounts,
                                                        const std::vector<CalendarInfo>& calendars);

// ---- Activity ----

enum class ActivityFilter { all, sent, changes, held };
[[nodiscard]] std::optional<ActivityFilter> activityFilterFromText(const QString& raw);
[[nodiscard]] std::vector<ActivityEntry> agentEntries(const std::vector<ActivityEntry>& activity);
[[nodiscard]] std::vector<ActivityEntry> shownEntries(const std::vector<ActivityEntry>& agent,
                                                      ActivityFilter filter);
[[nodiscard]] int heldEntries(const std::vector<ActivityEntry>& agent);
struct ActivityTrailing {
  QString note;  // "Undone", "Read" or empty
  bool review = false;
  bool reviewEvent = false;
  bool open = false;
  bool undo = false;
  QString targetId;  // the conversation or event id
  bool operator==(const ActivityTrailing&) const = default;
};
// The right-hand side of an entry; awaiting tells whether a held event still waits.
[[nodiscard]] ActivityTrailing activityTrailing(
    const ActivityEntry& entry, const std::function<bool(const std::string& eventId)>& awaiting);

// ---- General ----

// The remembered senders shown, by address.
[[nodiscard]] std::vector<SenderRule> rememberedSenders(
    const std::map<std::string, SenderRule>& rules);
[[nodiscard]] QString rememberedSenderDetail(const SenderRule& rule);
[[nodiscard]] bool sampleDataPresent(const AppSettings& settings,
                                     const std::vector<Account>& accounts);

}  // namespace norl::settings
