/*
 * Works out the wording, controls and choices shown by the settings pages, their sheets and the
 * first run. These are free functions that take all they need as arguments, the present time
 * included, and change nothing outside themselves, so the same input can be recomputed after any
 * change. Some build on others: the assistant rows fall back to the chooser's text, the divider of
 * a source follows from its block, and the activity filter and held count expect the list that
 * agentEntries has already narrowed. Where an optional comes back empty, there is nothing to show
 * or no match, and the caller decides what that means.
 */
#include "app/state/settings/SettingsRules.h"

#include <QUrl>

#include <algorithm>

#include "app/state/settings/SettingsText.h"
#include "app/state/shared/Formatting.h"
#include "core/models/Conversation.h"

namespace norl::settings {

namespace {

constexpr auto q = qtext;

const QString kEllipsis = QStringLiteral("\u2026");
// Carries its own spaces on both sides, so a caller appends the next part directly.
const QString kMiddleDot = QStringLiteral(" \u00b7 ");

// An entry whose actor is not an agent gives a null pointer here and never matches, whatever id is
// asked for.
bool isAgentOf(const ActivityEntry& entry, const std::string& agentId) {
  const Actor::Agent* agent = entry.actor.asAgent();
  return agent != nullptr && agent->id == agentId;
}

// False when there is no target, so a caller that got true may dereference the optional and cut
// the prefix off.
bool startsWith(const std::optional<std::string>& target, std::string_view prefix) {
  return target && target->starts_with(prefix);
}

}  // namespace

// Counts messages still held in the outbox, unlike heldEntries, which counts lines of the activity
// log. Zero becomes nullopt, so "none" is a separate case and not a number to draw.
std::optional<int> heldCount(const std::vector<OutboxItem>& outbox) {
  const auto n = std::count_if(outbox.begin(), outbox.end(),
                               [](const OutboxItem& o) { return o.status == OutboxStatus::held; });
  if (n == 0) return std::nullopt;
  return static_cast<int>(n);
}

QString routineDetail(AgentLevel level, int64_t undoSeconds) {
  switch (level) {
    case AgentLevel::read:
      return QStringLiteral("Sorts new mail and says why. Writes nothing.");
    case AgentLevel::draft:
      return QStringLiteral("Also writes replies and nudges for you to send. Nothing is sent.");
    // The send level leaves the switch for the text below, the only one of the three that quotes
    // the undo time.
    case AgentLevel::send:
      break;
  }
  return QStringLiteral(
             "Also sends the replies your instructions allow. You keep %1 seconds to "
             "take one back. Anyone new waits for you.")
      .arg(undoSeconds);
}

QString chooserLevelTitle(AgentLevel level) {
  switch (level) {
    case AgentLevel::read:
      return QStringLiteral("Sort only");
    case AgentLevel::draft:
      return QStringLiteral("Sort and draft");
    case AgentLevel::send:
      break;
  }
  return QStringLiteral("Send");
}

// Every status shares the opening sentence about the subscription and differs in the second one.
// assistantRowDetail reuses this text for each status but ready, so a change here shows in the
// chooser and on the Assistant page.
QString assistantDetail(AgentClient client, AssistantStatus status) {
  const QString name = q(assistantName(client));
  QString text = QStringLiteral("Uses your ") + name + QStringLiteral(" subscription.");
  switch (status) {
    case AssistantStatus::unknown:
      return text + QStringLiteral(" Looking for the app") + kEllipsis;
    case AssistantStatus::missing:
      return text + QStringLiteral(" The ") + name +
             QStringLiteral(" app is not on this computer yet.");
    case AssistantStatus::signedOut:
      return text + QStringLiteral(" Sign in once, in your browser.");
    case AssistantStatus::ready:
      break;
  }
  return text + QStringLiteral(" The ") + name + QStringLiteral(" app is on this computer.");
}

// Moves the choice only when that helps: the current program stays if there is no routine to ask,
// if it is ready, or if no other is ready either. Otherwise the first ready one in the order of
// kChooserClients wins. The status function is not called at all without a routine.
AgentClient chooserAppearChoice(AgentClient current, bool hasRoutine,
                                const std::function<AssistantStatus(AgentClient)>& status) {
  if (!hasRoutine) return current;
  if (status(current) == AssistantStatus::ready) return current;
  for (const AgentClient c : kChooserClients)
    if (status(c) == AssistantStatus::ready) return c;
  return current;
}

// Gives a short line from the owner's own rules: the "- " items after the first "## My rules"
// heading, joined by spaces. For "## My rules", "- Be brief.", "Some note", "- Ask first." on four
// lines it gives "Be brief. Ask first.". The fallback sentence stands in both when the heading is
// absent and when no item follows it.
QString instructionsSummary(const QString& instructions) {
  const QString fallback =
      QStringLiteral("Leave a draft when a reply commits to money, a date or a legal term.");
  const QString heading = QStringLiteral("## My rules");
  const qsizetype at = instructions.indexOf(heading);
  if (at < 0) return fallback;
  QStringList kept;
  const QStringList pieces =
      instructions.mid(at + heading.size()).split(QChar('\n'), Qt::SkipEmptyParts);
  for (QString piece : pieces) {
    // Blanks are cut from both ends first, so an indented item still starts with "- ". An item
    // with nothing after its dash loses its trailing space here, no longer matches, and is
    // dropped.
    qsizetype b = 0;
    qsizetype e = piece.size();
    while (b < e && (piece[b] == QChar(' ') || piece[b] == QChar('\t'))) ++b;
    while (e > b && (piece[e - 1] == QChar(' ') || piece[e - 1] == QChar('\t'))) --e;
    piece = piece.mid(b, e - b);
    if (piece.startsWith(QStringLiteral("- "))) kept << piece.mid(2);
  }
  if (kept.isEmpty()) return fallback;
  return kept.join(QChar(' '));
}

// A pause outranks a failed run, because it already carries its own text and perhaps a button. A
// failure is told only while the routine is on and its failure count is above zero, so an old
// error text left in the state stays quiet after the count returns to zero. That line has no
// button, as the run is tried again without the owner.
std::optional<RoutinePauseLine> routineProblem(const std::optional<RoutinePauseLine>& pause,
                                               const AppSettings& settings,
                                               const RoutineState& state) {
  if (pause) return pause;
  if (settings.routineSettings().enabled && state.lastError && state.failures > 0)
    return RoutinePauseLine{QStringLiteral("The last sorting run failed: ") +
                                QString::fromStdString(*state.lastError) +
                                QStringLiteral(". Norl tries again soon."),
                            std::nullopt};
  return std::nullopt;
}

QString routineButtonTitle(RoutineButton::Kind kind) {
  switch (kind) {
    case RoutineButton::Kind::getApp:
      return QStringLiteral("Get the app");
    case RoutineButton::Kind::signIn:
      return QStringLiteral("Sign in");
    case RoutineButton::Kind::tryAgain:
      break;
  }
  return QStringLiteral("Try again");
}

// Until the program is ready, its row says what the chooser says, even when the routine is set to
// use it. When ready, inForce decides between "Ready." and the sorting line, and the count is
// added from one upwards, so a day without sorted mail shows no "0 sorted today".
QString assistantRowDetail(AgentClient client, AssistantStatus status, bool inForce,
                           int sortedToday) {
  if (status != AssistantStatus::ready) return assistantDetail(client, status);
  const QString name = q(assistantName(client));
  if (!inForce)
    return QStringLiteral("Uses your ") + name + QStringLiteral(" subscription. Ready.");
  QString text =
      QStringLiteral("Sorting your inbox on your ") + name + QStringLiteral(" subscription");
  if (sortedToday >= 1)
    text += kMiddleDot + QString::number(sortedToday) + QStringLiteral(" sorted today");
  return text;
}

// The level menu belongs to the ready program that the routine uses. A program that is not ready
// gets the status control, and so does a ready one while the routine runs with the other, so "turn
// on" is offered only when it would not take the routine over.
AssistantRowControl assistantRowControl(AssistantStatus status, bool inForce,
                                        bool routineOnWithOther) {
  // Must come before the next test: it settles the row in force, so routineOnWithOther then
  // matters only for a program not in force.
  if (inForce && status == AssistantStatus::ready) return AssistantRowControl::levelMenu;
  if (status != AssistantStatus::ready || routineOnWithOther)
    return AssistantRowControl::statusControl;
  return AssistantRowControl::turnOn;
}

// A ready program shows its bare name; otherwise the state follows in brackets, such as "NAME
// (signed out)".
QString runWithItem(AgentClient client, bool hasRoutine, AssistantStatus status) {
  const QString name = q(assistantName(client));
  if (hasRoutine && status == AssistantStatus::ready) return name;
  QString word;
  // Without a routine the given status is set aside and read as unknown, so the item says
  // "looking" instead of claiming a result.
  switch (hasRoutine ? status : AssistantStatus::unknown) {
    case AssistantStatus::unknown:
      word = QStringLiteral("looking");
      break;
    case AssistantStatus::missing:
      word = QStringLiteral("not on this computer");
      break;
    case AssistantStatus::signedOut:
      word = QStringLiteral("signed out");
      break;
    case AssistantStatus::ready:
      word = QStringLiteral("ready");
      break;
  }
  return name + QStringLiteral(" (") + word + QStringLiteral(")");
}

// Has two labels for three levels: send reads as "Sort and draft" too, so a hand-off is never
// labelled as sending.
QString handoffLevelLabel(AgentLevel level) {
  return level == AgentLevel::read ? QStringLiteral("Read only") : QStringLiteral("Sort and draft");
}

// Names the program from the routine's settings, not the hand-off program, which may be another
// one.
QString routineSwitchDetail(const AppSettings& settings) {
  const RoutineSettings routine = settings.routineSettings();
  if (!routine.enabled) return QStringLiteral("Off. Simple rules sort your mail.");
  return QStringLiteral("Within ten minutes of new mail, or at once when you open Norl, ") +
         q(assistantName(routine.client)) +
         QStringLiteral(" sorts it and says why. Only while Norl is open.");
}

QString askBeforeSendDetail(const SendingRules& rules) {
  if (rules.askBeforeSend)
    return QStringLiteral("On. Every message an agent writes waits for you.");
  return QStringLiteral(
             "Off. Agents send on their own, and you keep %1 seconds to take a message "
             "back.")
      .arg(rules.undoSeconds);
}

QString newRecipientsDetail(const SendingRules& rules) {
  if (rules.newRecipientsWait)
    return QStringLiteral(
        "A message to someone who is not already in the conversation waits in Your turn.");
  return QStringLiteral(
      "Off. An agent could write to anyone. Keep this on to guard against mail "
      "that tries to steer it.");
}

// Zero seconds means there is no time to take a message back, hence "Off" instead of "0 seconds".
QString undoLabel(int64_t seconds) {
  if (seconds == 0) return QStringLiteral("Off");
  return QString::number(seconds) + QStringLiteral(" seconds");
}

// Rewrites a connection failure as a sentence the owner can act on. A certificate problem is
// looked for first, since it needs another address and not another try; then a timeout; anything
// else is quoted as unreachable. "Connection timed out." becomes "The mail server did not answer:
// Connection timed out. Check your connection and try again."
QString unreachableServerText(const std::string& failure) {
  QString said = QString::fromStdString(failure).trimmed();
  // The last two texts add their own full stop after the quoted failure, so one at its end would
  // show twice.
  if (said.endsWith(QLatin1Char('.'))) said.chop(1);
  static const QString untrusted = QStringLiteral("certificate not trusted");
  // The connection's own wording: "The certificate of HOST:PORT is not trusted (WHY), so ...".
  static const QString ofServer = QStringLiteral("The certificate of ");
  static const QString notTrusted = QStringLiteral(" is not trusted");
  // Unset means the failure is not about a certificate. Set but empty means it is, with no cause
  // given, and the brackets are then left out below.
  std::optional<QString> reason;
  if (said.startsWith(ofServer) && said.contains(notTrusted)) {
    QString rest = said.mid(said.indexOf(notTrusted) + notTrusted.size());
    // Takes what stands between the brackets. In " (self-signed), so" the closing bracket is at
    // index 13, so 11 characters are taken from index 2, giving "self-signed".
    reason = rest.startsWith(QLatin1String(" (")) ? rest.mid(2, rest.indexOf(QLatin1Char(')')) - 2)
                                                  : QString();
  } else if (const qsizetype at = said.indexOf(untrusted); at >= 0) {
    // The shorter wording puts the cause after a colon: "certificate not trusted: expired" gives
    // "expired".
    QString why = said.mid(at + untrusted.size());
    if (why.startsWith(QLatin1Char(':'))) why = why.mid(1).trimmed();
    reason = why;
  }
  if (reason) {
    const QString& why = *reason;
    return QStringLiteral("The mail server's certificate is not trusted") +
           (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QStringLiteral(")")) +
           QStringLiteral(", so the password was not sent. Check the server's address.");
  }
  if (said.contains(QLatin1String("timed out")))
    return QStringLiteral("The mail server did not answer: ") + said +
           QStringLiteral(". Check your connection and try again.");
  return QStringLiteral("The mail server could not be reached: ") + said +
         QStringLiteral(". Check your connection and try again.");
}

QString handoffServersDetail(AgentClient client) {
  if (client == AgentClient::codex)
    return QStringLiteral(
        "Servers from your Codex config. During a hand-off, Norl turns off every "
        "one you did not tick.");
  return QStringLiteral(
      "Servers set up for all your Claude Code projects. A hand-off starts with "
      "Norl and only the ones you tick. Servers of a single project are never "
      "available.");
}

// Works on its own copy of the list and returns it, so the caller must store the result. Ticking
// adds the name at the end and keeps the order of the others; unticking removes every copy of it,
// so a doubled name does not stay allowed.
std::vector<std::string> toggleServer(std::vector<std::string> allowed, const std::string& name) {
  if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
    std::erase(allowed, name);
  } else {
    allowed.push_back(name);
  }
  return allowed;
}

// The order of the tests is the rule: without a server there is no button, a running server hides
// an error from before, and only a stopped one shows its last error. That case alone sets the
// flag, and it still offers "Start".
ServerLine serverLine(bool hasServer, bool running, int64_t port,
                      const std::optional<std::string>& lastError) {
  if (!hasServer)
    return ServerLine{QStringLiteral("Server stopped"), QStringLiteral("neutral"), false, {}};
  if (running)
    return ServerLine{QStringLiteral("Server running on 127.0.0.1:") + QString::number(port),
                      QStringLiteral("done"), false, QStringLiteral("Stop")};
  if (lastError)
    return ServerLine{QString::fromStdString(*lastError), QStringLiteral("needs"), true,
                      QStringLiteral("Start")};
  return ServerLine{QStringLiteral("Server stopped"), QStringLiteral("neutral"), false,
                    QStringLiteral("Start")};
}

// Lists the programs that can still be connected, in the fixed order of the loop and not that of
// the records. AgentClient::other is not among them, so it is never reported missing.
std::vector<AgentClient> missingClients(const std::vector<AgentRecord>& connected) {
  std::vector<AgentClient> out;
  for (const AgentClient c :
       {AgentClient::claudeCode, AgentClient::codex, AgentClient::claudeDesktop}) {
    const bool has = std::any_of(connected.begin(), connected.end(), [&](const AgentRecord& a) {
      // A hand-off's agent does not count as a connection, so a program known only through
      // hand-offs is still offered.
      return !a.isHandoff && a.client == c;
    });
    if (!has) out.push_back(c);
  }
  return out;
}

// Says the most pressing thing first: a pause with its reason, then that no call has come yet,
// then when the agent was last active. Actions are not counted in the first two cases.
QString agentActivityLine(const AgentRecord& agent, const std::vector<ActivityEntry>& activity,
                          Date present) {
  if (agent.paused)
    return agent.pausedReason ? QString::fromStdString(*agent.pausedReason)
                              : QStringLiteral("Paused");
  if (!agent.lastSeenAt) return QStringLiteral("Waiting for its first call");
  const QString ago = Labels::ago(*agent.lastSeenAt, present);
  QString line = ago == QStringLiteral("yesterday") ? QStringLiteral("Active yesterday")
                                                    : QStringLiteral("Active ") + ago;
  // Counts this agent's entries on the calendar day of `present`, not in the last 24 hours, so the
  // number starts again at midnight. Zero adds nothing, and one takes the singular: " · 1 action
  // today".
  const auto n = std::count_if(activity.begin(), activity.end(), [&](const ActivityEntry& e) {
    return isAgentOf(e, agent.id) && Labels::sameDay(e.date, present);
  });
  if (n > 0)
    line += kMiddleDot + QString::number(n) +
            (n == 1 ? QStringLiteral(" action today") : QStringLiteral(" actions today"));
  return line;
}

// For display only: the command that is copied needs the real token. Each place the token occurs
// keeps its first 8 characters, followed by 8 dots whatever the token's length, so the dots do not
// tell how long it is.
QString maskToken(const QString& command, const QString& token) {
  // Replacing an empty string would insert the mask between all the characters of the command.
  if (token.isEmpty()) return command;
  QString masked = command;
  return masked.replace(token, token.left(8) + QString(8, QChar(0x2022)));
}

std::string newAgentName(AgentClient client) {
  switch (client) {
    case AgentClient::codex:
      return "Codex";
    case AgentClient::claudeDesktop:
      return "Claude Desktop";
    // Claude Code and AgentClient::other both get this name.
    default:
      return "Claude";
  }
}

QString connectInstruction(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
      return QStringLiteral(
          "Run this once in Terminal. Claude Code then sees Norl in every "
          "session.");
    case AgentClient::codex:
      return QStringLiteral("Add this to your Codex config and shell profile.");
    case AgentClient::claudeDesktop:
      return QStringLiteral(
          "Add this entry under mcpServers in Claude Desktop's config file, then "
          "restart it.");
    case AgentClient::other:
      break;
  }
  return QStringLiteral("Point your MCP client at this address with this key.");
}

QString connectLevelDetail(AgentLevel level, int64_t undoSeconds) {
  switch (level) {
    case AgentLevel::read:
      return QStringLiteral("Search and read mail and events. Changes nothing.");
    case AgentLevel::draft:
      return QStringLiteral(
          "Also sort, archive, label, put off until later and write drafts. "
          "Every change can be undone. Nothing is sent.");
    case AgentLevel::send:
      break;
  }
  return QStringLiteral(
             "Also send mail and answer invites. You keep %1 seconds to take a message "
             "back. Anyone new waits for you.")
      .arg(undoSeconds);
}

QString connectionStatusLine(AgentClient client, bool connected) {
  const QString name = q(title(client));
  if (connected) return name + QStringLiteral(" is connected");
  return QStringLiteral("Waiting for ") + name + QStringLiteral(" to connect");
}

// Puts the account's state and the owner's unsent changes in one line. An account in order says
// "Up to date" only when nothing waits; in the other states the waiting count follows the state's
// own text, as in "Syncing · 2 changes not on the server yet". A sample account in order returns
// before any count or time.
QString accountStatusLine(const Account& account, Date present, int waitingChanges) {
  QString line;
  switch (account.status) {
    case AccountStatus::ok:
      if (account.kindOf == AccountKind::demo) return QStringLiteral("Sample account");
      if (waitingChanges > 0) {
        // Not up to date while the server lacks the owner's changes: how many, and when a pass
        // last reached it.
        line = waitingChanges == 1
                   ? QStringLiteral("1 change not on the server yet")
                   : QStringLiteral("%1 changes not on the server yet").arg(waitingChanges);
        if (account.lastSyncAt)
          line += QStringLiteral(" \u00b7 server last reached ") +
                  Labels::ago(*account.lastSyncAt, present);
        return line;
      }
      // No pass has been recorded, so there is no time to add.
      if (!account.lastSyncAt) return QStringLiteral("Up to date");
      return QStringLiteral("Up to date, ") + Labels::ago(*account.lastSyncAt, present);
    case AccountStatus::syncing:
      line = QStringLiteral("Syncing");
      break;
    case AccountStatus::needsSignIn:
      line = QStringLiteral("Needs you to sign in again");
      break;
    case AccountStatus::error:
      // The stored detail is shown as it stands; the general sentence serves only when none was
      // kept.
      line = account.statusDetail ? QString::fromStdString(*account.statusDetail)
                                  : QStringLiteral("Could not sync. It will try again.");
      break;
  }
  if (waitingChanges == 1) line += QStringLiteral(" \u00b7 1 change not on the server yet");
  if (waitingChanges > 1)
    line += QStringLiteral(" \u00b7 %1 changes not on the server yet").arg(waitingChanges);
  return line;
}

QString firstRunAccountDetail(AccountKind kind) {
  switch (kind) {
    case AccountKind::icloud:
      return QStringLiteral("iCloud \u00b7 Mail");
    case AccountKind::demo:
      return QStringLiteral("Sample \u00b7 Mail and calendar");
    default:
      return QStringLiteral("Google \u00b7 Mail and calendar");
  }
}

// Offered until the first iCloud account exists; an empty list therefore offers it.
bool offersICloud(const std::vector<Account>& accounts) {
  return std::none_of(accounts.begin(), accounts.end(),
                      [](const Account& a) { return a.kindOf == AccountKind::icloud; });
}

// Looks only at the form of the two values, without asking Google, so a client that passes can
// still be turned down at sign-in. The secret just has to be there.
bool googleClientAcceptable(const QString& clientId, const QString& secret) {
  return clientId.contains(QStringLiteral(".apps.googleusercontent.com")) && !secret.isEmpty();
}

// Strips spaces and tabs only. Line breaks stay, unlike with QString::trimmed().
QString trimBlanks(const QString& text) {
  qsizetype b = 0;
  qsizetype e = text.size();
  while (b < e && (text[b] == QChar(' ') || text[b] == QChar('\t'))) ++b;
  while (e > b && (text[e - 1] == QChar(' ') || text[e - 1] == QChar('\t'))) --e;
  return text.mid(b, e - b);
}

// Tests for exactly 16 letters from a to z in either case, with dashes and spaces skipped wherever
// they stand. "abcd-efgh-ijkl-mnop" passes with 4 times 4 letters; one digit or accented letter
// fails at once. It only judges the look and does not change the text.
bool looksLikeAppPassword(const QString& text) {
  int letters = 0;
  for (const QChar c : text) {
    if (c == QChar('-') || c == QChar(' ')) continue;
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return false;
    ++letters;
  }
  return letters == 16;
}

// An empty id counts as no client at all, and the secret is not looked at here.
bool hasStoredGoogleClient(const AppSettings& settings) {
  return settings.googleClientId && !settings.googleClientId->empty();
}

// Holds the steps of the first run as a table: an event that does not belong to the current step
// returns `stay`, so a stray or repeated event changes nothing. Step 1 goes on only once an
// account exists, while step 2 can be passed without any condition.
FirstRunMove firstRunMove(int step, FirstRunEvent event, bool hasAccount) {
  const FirstRunMove stay{step, false, false};
  switch (step) {
    case 1:
      if (event == FirstRunEvent::continueOn) return hasAccount ? FirstRunMove{2} : stay;
      // Looking around sets the first flag but not the second, which keeps it apart from the
      // ending at the last step.
      if (event == FirstRunEvent::lookAround) return FirstRunMove{1, true, false};
      return stay;
    case 2:
      if (event == FirstRunEvent::back) return FirstRunMove{1};
      if (event == FirstRunEvent::continueOn) return FirstRunMove{3};
      return stay;
    // Any step other than 1 and 2 is treated as the last one. "Not now" and "turn on" give the
    // same move here, so the caller has to act on the difference itself.
    default:
      if (event == FirstRunEvent::notNow || event == FirstRunEvent::turnOn)
        return FirstRunMove{step, true, true};
      return stay;
  }
}

QString firstRunHint(int step) {
  if (step == 1) return QStringLiteral("Passwords and tokens stay in your keyring.");
  if (step == 2) return QStringLiteral("The system asks once for calendar access.");
  return QStringLiteral("It runs while Norl is open. Stop it any time in Settings.");
}

QString sourceDescription(SourceKind kind) {
  switch (kind) {
    case SourceKind::granola:
      return QStringLiteral(
          "Notes from your last meeting with the same people, next to each event.");
    case SourceKind::github:
      return QStringLiteral("Review requests, mentions and things assigned to you.");
    case SourceKind::slack:
      return QStringLiteral("Direct messages you have not read, and messages that mention you.");
    case SourceKind::intercom:
      return QStringLiteral("Open conversations where a customer is waiting.");
    default:
      return {};
  }
}

QString sourceSymbol(SourceKind kind) {
  switch (kind) {
    case SourceKind::granola:
      return QStringLiteral("doc.text");
    case SourceKind::github:
      return QStringLiteral("arrow.triangle.pull");
    case SourceKind::slack:
      return QStringLiteral("number");
    case SourceKind::intercom:
      return QStringLiteral("bubble.left");
    default:
      return QStringLiteral("sparkle");
  }
}

// Chooses the most telling line for a source. A refusal is shown only while it is not connected,
// so an old one does not linger after signing in. A GitHub login or Slack team name is used when
// connected and not empty; in all other cases the general description stands.
QString sourceDetail(SourceKind kind, bool connected, const SourceSettings& sources,
                     const std::optional<std::string>& refusal) {
  if (!connected && refusal && !refusal->empty())
    return QStringLiteral("Needs sign-in: ") + QString::fromStdString(*refusal);
  if (connected && kind == SourceKind::github && sources.githubLogin &&
      !sources.githubLogin->empty())
    return QStringLiteral("Connected as ") + QString::fromStdString(*sources.githubLogin);
  if (connected && kind == SourceKind::slack && sources.slackTeamName &&
      !sources.slackTeamName->empty())
    return QStringLiteral("Connected to ") + QString::fromStdString(*sources.slackTeamName);
  return sourceDescription(kind);
}

// A connected source gets its menu whatever its kind. Slack has its own column only when
// browserSlack is set; without it Slack falls through to the plain connect control, as Intercom
// does.
SourceControl sourceControl(SourceKind kind, bool connected, bool browserSlack) {
  if (connected) return SourceControl::connectedMenu;
  if (kind == SourceKind::slack && browserSlack) return SourceControl::slackColumn;
  if (kind == SourceKind::github) return SourceControl::githubColumn;
  if (kind == SourceKind::granola) return SourceControl::granolaColumn;
  return SourceControl::connect;
}

// Picks the one block opened under a source's row. For Slack, signing in is tested before
// connected, so signing in again shows the waiting block and not the switches.
SourceBlock sourceBlock(SourceKind kind, bool connected, bool signingIn) {
  if (kind == SourceKind::github && signingIn) return SourceBlock::githubCode;
  if (kind == SourceKind::granola && signingIn) return SourceBlock::granolaWaiting;
  if (kind == SourceKind::slack && signingIn) return SourceBlock::slackWaiting;
  if (kind == SourceKind::slack && connected) return SourceBlock::slackToggles;
  return SourceBlock::none;
}

// Asks sourceBlock instead of repeating its tests, so the two cannot drift apart. Connected Slack
// opens its switches, for example, and so has no divider.
bool sourceRowDivider(SourceKind kind, bool connected, bool signingIn) {
  return sourceBlock(kind, connected, signingIn) == SourceBlock::none;
}

CredentialHelpText noConnectorHelp() {
  return CredentialHelpText{QStringLiteral("Key"), {}, {}};
}

// Accepts only a web address with a host, parsed strictly. "mailto:" or "file:" links and plain
// words fail, so a caller can test a link before opening it.
bool usableLink(const QString& link) {
  if (link.isEmpty()) return false;
  const QUrl url(link, QUrl::StrictMode);
  return url.isValid() && !url.host().isEmpty() &&
         (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http"));
}

// Gives one group for each account that has calendars, in the order of the accounts and headed by
// the email, with this computer's calendars last. Empty groups are left out, so no heading stands
// alone.
std::vector<CalendarGroup> calendarGroups(const std::vector<Account>& accounts,
                                          const std::vector<CalendarInfo>& calendars) {
  std::vector<CalendarGroup> groups;
  for (const Account& account : accounts) {
    CalendarGroup group{QString::fromStdString(account.email), {}};
    // An eventkit calendar is skipped here even if its accountId matches, because it belongs to
    // the local group below and would otherwise be listed twice.
    for (const CalendarInfo& c : calendars)
      if (c.accountId == account.id && c.source != CalendarSource::eventkit)
        group.calendars.push_back(c);
    if (!group.calendars.empty()) groups.push_back(std::move(group));
  }
  CalendarGroup local{QStringLiteral("On this computer"), {}};
  for (const CalendarInfo& c : calendars)
    if (c.source == CalendarSource::eventkit) local.calendars.push_back(c);
  if (!local.calendars.empty()) groups.push_back(std::move(local));
  return groups;
}

// Matches the exact lower-case words. Anything else gives nullopt and not a default, so the caller
// can tell an unknown filter from "all".
std::optional<ActivityFilter> activityFilterFromText(const QString& raw) {
  if (raw == QStringLiteral("all")) return ActivityFilter::all;
  if (raw == QStringLiteral("sent")) return ActivityFilter::sent;
  if (raw == QStringLiteral("changes")) return ActivityFilter::changes;
  if (raw == QStringLiteral("held")) return ActivityFilter::held;
  return std::nullopt;
}

std::vector<ActivityEntry> agentEntries(const std::vector<ActivityEntry>& activity) {
  std::vector<ActivityEntry> out;
  for (const ActivityEntry& e : activity)
    if (e.actor.which() == Actor::Case::agent) out.push_back(e);
  return out;
}

// Expects the output of agentEntries and does not check the actor again; given the whole log it
// would show other actors' entries too. The order is kept. Entries of kind read have no filter of
// their own and appear only under "all".
std::vector<ActivityEntry> shownEntries(const std::vector<ActivityEntry>& agent,
                                        ActivityFilter filter) {
  if (filter == ActivityFilter::all) return agent;
  const ActivityKind kind = filter == ActivityFilter::sent      ? ActivityKind::send
                            : filter == ActivityFilter::changes ? ActivityKind::change
                                                                : ActivityKind::held;
  std::vector<ActivityEntry> out;
  for (const ActivityEntry& e : agent)
    if (e.activityKind == kind) out.push_back(e);
  return out;
}

int heldEntries(const std::vector<ActivityEntry>& agent) {
  return static_cast<int>(std::count_if(agent.begin(), agent.end(), [](const ActivityEntry& e) {
    return e.activityKind == ActivityKind::held;
  }));
}

// Decides what the end of an activity row offers, testing in order: undone, held conversation,
// held event, then undo and open. An undone entry shows only its note. The callback is asked for
// held events alone.
ActivityTrailing activityTrailing(const ActivityEntry& entry,
                                  const std::function<bool(const std::string&)>& awaiting) {
  static constexpr std::string_view conv = "conversation:";
  static constexpr std::string_view event = "event:";
  ActivityTrailing out;
  if (entry.undone) {
    out.note = QStringLiteral("Undone");
    return out;
  }
  const bool aboutConversation = startsWith(entry.target, conv);
  // Cuts the prefix, so "conversation:42" gives the id "42". It is set before the kinds are told
  // apart, as both review and open need it.
  if (aboutConversation) out.targetId = QString::fromStdString(entry.target->substr(conv.size()));
  if (entry.activityKind == ActivityKind::held && aboutConversation) {
    out.review = true;
    return out;
  }
  if (entry.activityKind == ActivityKind::held && startsWith(entry.target, event)) {
    const std::string id = entry.target->substr(event.size());
    // A held event can be reviewed only while it still awaits an answer. Once it does not, the
    // entry goes on to the tests below, and with no undo it ends up offering nothing.
    if (awaiting(id)) {
      out.reviewEvent = true;
      out.targetId = QString::fromStdString(id);
      return out;
    }
  }
  if (!entry.undo) {
    if (aboutConversation) {
      out.open = true;
    } else if (entry.activityKind == ActivityKind::read) {
      out.note = QStringLiteral("Read");
    }
    return out;
  }
  // An entry that can be undone may offer both actions: undo in any case, and open when it is
  // about a conversation.
  out.open = aboutConversation;
  out.undo = true;
  return out;
}

// A sender marked as needing the owner is listed at any count, but one set aside only from a count
// of 2, so a single case does not show as a remembered habit. Other states are left out. The
// result is sorted by email, whatever the keys of the map are.
std::vector<SenderRule> rememberedSenders(const std::map<std::string, SenderRule>& rules) {
  std::vector<SenderRule> out;
  for (const auto& [id, rule] : rules) {
    if (rule.state == ConversationState::needsYou ||
        (rule.state == ConversationState::fyi && rule.count >= 2))
      out.push_back(rule);
  }
  std::sort(out.begin(), out.end(),
            [](const SenderRule& a, const SenderRule& b) { return a.email < b.email; });
  return out;
}

// Reads every state but needsYou as set aside, which holds for the rules rememberedSenders lets
// through.
QString rememberedSenderDetail(const SenderRule& rule) {
  if (rule.state == ConversationState::needsYou)
    return QStringLiteral("Always shown. No rule sets its mail aside.");
  return QStringLiteral("Set aside since ") + Fmt::monthDay(rule.createdAt) +
         QStringLiteral(". Its mail goes to Nothing to do.");
}

// Either sign is enough: sample mode is on, or a sample account is still among the accounts after
// the mode was turned off.
bool sampleDataPresent(const AppSettings& settings, const std::vector<Account>& accounts) {
  return settings.demoMode || std::any_of(accounts.begin(), accounts.end(), [](const Account& a) {
           return a.kindOf == AccountKind::demo;
         });
}

}  // namespace norl::settings
