/*
 * Checks the wording and the small decisions behind the settings pages and the first run as plain
 * functions, with no environment, store or window. Most tests are tables: each row gives the
 * inputs and the expected sentence, control or move, and a row's name is printed when it fails.
 * Where a sentence depends on time, the present is passed in as a fixed Berlin moment, so results
 * do not change with the day of the run. Small builders fill in just the fields that a rule reads
 * and leave the rest at their defaults.
 */
#include "app/state/settings/SettingsRules.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "app/support/Berlin.h"
#include "core/models/Conversation.h"

namespace norl::settings {
namespace {

// Saturday 28 March 2026, 10:00 in Berlin, the day before the clocks go forward. The times below
// lie before that change, so subtracting hours gives the local time one would expect.
const Date kSettingsNow = berlin(2026, 3, 28, 10, 0);

// Sets the status alone, the one field these counts are checked against.
OutboxItem outbox(OutboxStatus status) {
  OutboxItem o;
  o.status = status;
  return o;
}

// With nothing held the result is nullopt, not 0, so a caller can leave the number out. Waiting
// and failed items do not count: of the four items below three are held, and taking the first away
// leaves two.
TEST(SettingsFrame, HeldCountCountsOnlyHeldItems) {
  EXPECT_EQ(heldCount({}), std::nullopt);
  EXPECT_EQ(heldCount({outbox(OutboxStatus::waiting), outbox(OutboxStatus::failed)}), std::nullopt);
  std::vector<OutboxItem> three{outbox(OutboxStatus::held), outbox(OutboxStatus::held),
                                outbox(OutboxStatus::waiting), outbox(OutboxStatus::held)};
  EXPECT_EQ(heldCount(three), 3);
  three.erase(three.begin());
  EXPECT_EQ(heldCount(three), 2);
}

TEST(AssistantViews, Sentences) {
  EXPECT_EQ(routineDetail(AgentLevel::send, 10).toStdString(),
            "Also sends the replies your instructions allow. You keep 10 seconds to take one back. "
            "Anyone new waits for you.");
  // Zero seconds keeps the same sentence with a 0 in it; there is no special wording for a delay
  // that is off.
  EXPECT_EQ(routineDetail(AgentLevel::send, 0).toStdString(),
            "Also sends the replies your instructions allow. You keep 0 seconds to take one back. "
            "Anyone new waits for you.");
  // At the read level nothing is sent, so the number of seconds passed in has no effect on the
  // text.
  EXPECT_EQ(routineDetail(AgentLevel::read, 10).toStdString(),
            "Sorts new mail and says why. Writes nothing.");
  struct Row {
    AgentClient client;
    AssistantStatus status;
    const char* text;
  };
  // The first sentence follows the client and the second the status. The rows vary both, so a
  // mix-up between the two would show.
  for (const Row& row : std::initializer_list<Row>{
           {AgentClient::claudeCode, AssistantStatus::unknown,
            "Uses your Claude subscription. Looking for the app\u2026"},
           {AgentClient::codex, AssistantStatus::missing,
            "Uses your ChatGPT subscription. The ChatGPT app is not on this computer yet."},
           {AgentClient::codex, AssistantStatus::signedOut,
            "Uses your ChatGPT subscription. Sign in once, in your browser."},
           {AgentClient::claudeCode, AssistantStatus::ready,
            "Uses your Claude subscription. The Claude app is on this computer."}})
    EXPECT_EQ(assistantDetail(row.client, row.status).toStdString(), row.text);
}

// Covers the choice made when the chooser appears: a chosen program that is ready stays, otherwise
// a ready one takes its place, and if none is ready the choice is left alone. Without a routine
// nothing moves.
TEST(AssistantViews, ChooserAppearStep) {
  using S = AssistantStatus;
  using C = AgentClient;
  struct Row {
    const char* name;
    C current;
    bool hasRoutine;
    S claude;
    S codex;
    C expected;
  };
  // In the first row Claude is chosen but signed out and Codex is ready, so the result is Codex.
  // In the fourth neither is ready, so Codex stays although it is unknown.
  for (const Row& row : std::initializer_list<Row>{
           {"chosen signed out, codex ready", C::claudeCode, true, S::signedOut, S::ready,
            C::codex},
           {"both ready keeps codex", C::codex, true, S::ready, S::ready, C::codex},
           {"claude ready wins over a missing codex", C::codex, true, S::ready, S::missing,
            C::claudeCode},
           {"nothing ready keeps the choice", C::codex, true, S::missing, S::unknown, C::codex},
           {"a desktop choice moves to a ready program", C::claudeDesktop, true, S::ready,
            S::missing, C::claudeCode},
           {"no routine changes nothing", C::codex, false, S::ready, S::ready, C::codex}}) {
    // Answers for the two programs that can be ready and gives unknown for others. That is why the
    // row with Claude Desktop chosen moves on to Claude Code.
    const auto status = [&](C c) {
      return c == C::claudeCode ? row.claude : c == C::codex ? row.codex : S::unknown;
    };
    EXPECT_EQ(chooserAppearChoice(row.current, row.hasRoutine, status), row.expected) << row.name;
  }
}

// The summary joins the "- " items that come after "## My rules" and uses the fallback sentence
// when that heading or any item is absent. The heading is searched for as plain text, with case
// respected, so it also counts in the middle of a line.
TEST(AgentsPage, InstructionsSummary) {
  const char* fallback = "Leave a draft when a reply commits to money, a date or a legal term.";
  struct Row {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Traced for the third row: "- Be brief" counts, the indented "- Sign as Sam" counts after its
  // tab and trailing spaces are trimmed, and "-not an item" is left out because no space follows
  // the dash. The two items are joined by one space. The collection does not stop at a later
  // heading, so "- Two" under "## Other" is included.
  for (const Row& row : std::initializer_list<Row>{
           {"no heading", "# How I handle mail\n- Be brief\n", fallback},
           {"heading without items", "## My rules\nJust prose.\n", fallback},
           {"items joined", "## My rules\n- Be brief\n\t- Sign as Sam  \n-not an item\n",
            "Be brief Sign as Sam"},
           {"later headings still count", "## My rules\n- One\n## Other\n- Two", "One Two"},
           {"case matters", "## my rules\n- One", fallback},
           {"mid-line heading", "see ## My rules\n- One", "One"}})
    EXPECT_EQ(instructionsSummary(QString::fromUtf8(row.text)).toStdString(), row.expected)
        << row.name;
}

TEST(AgentsPage, RoutineProblem) {
  // The routine is an optional part of the settings; it has to exist and be enabled before a
  // failure is reported.
  AppSettings on;
  on.routine = RoutineSettings{};
  on.routine->enabled = true;
  RoutineState state;
  EXPECT_EQ(routineProblem(std::nullopt, on, state), std::nullopt);
  state.failures = 2;
  EXPECT_EQ(routineProblem(std::nullopt, on, state), std::nullopt)
      << "a failure count without an error";
  // The error text is what makes a failure visible. The count of 2 set above was not enough by
  // itself.
  state.lastError = "claude exited with 1";
  const auto failed = routineProblem(std::nullopt, on, state);
  // The stored error is placed in the sentence as it is. No button comes with it, because the next
  // run happens without the owner.
  EXPECT_EQ(failed->sentence.toStdString(),
            "The last sorting run failed: claude exited with 1. Norl tries again soon.");
  EXPECT_EQ(failed->button, std::nullopt);
  // With both a pause and a stored failure, the pause is returned unchanged, button included,
  // since it names something the owner can act on.
  const RoutinePauseLine pause{QStringLiteral("Claude is signed out. Simple rules keep sorting."),
                               RoutineButton{RoutineButton::Kind::signIn, AgentClient::claudeCode}};
  EXPECT_EQ(routineProblem(pause, on, state), pause) << "pause wins over failure";
  // Default settings have no routine, so the failure still held in state must not show.
  AppSettings off;
  EXPECT_EQ(routineProblem(std::nullopt, off, state), std::nullopt)
      << "a routine that is off reports nothing";
  EXPECT_EQ(routineButtonTitle(RoutineButton::Kind::tryAgain).toStdString(), "Try again");
}

TEST(AgentsPage, RowsAndMenus) {
  // A count of 0 leaves out the "sorted today" part entirely; the next case shows it with 4.
  EXPECT_EQ(
      assistantRowDetail(AgentClient::claudeCode, AssistantStatus::ready, true, 0).toStdString(),
      "Sorting your inbox on your Claude subscription");
  EXPECT_EQ(
      assistantRowDetail(AgentClient::claudeCode, AssistantStatus::ready, true, 4).toStdString(),
      "Sorting your inbox on your Claude subscription \u00b7 4 sorted today");
  EXPECT_EQ(assistantRowDetail(AgentClient::codex, AssistantStatus::ready, false, 0).toStdString(),
            "Uses your ChatGPT subscription. Ready.");
  // The status is ready in these three cases, so the two flags alone decide. The first flag gives
  // the level menu, the second the status control, and with neither the row offers to turn the
  // assistant on.
  EXPECT_EQ(assistantRowControl(AssistantStatus::ready, true, false),
            AssistantRowControl::levelMenu);
  EXPECT_EQ(assistantRowControl(AssistantStatus::ready, false, true),
            AssistantRowControl::statusControl);
  EXPECT_EQ(assistantRowControl(AssistantStatus::ready, false, false), AssistantRowControl::turnOn);
  // The false flag wins over the ready status: until the search is finished the item says so,
  // whatever status was passed.
  EXPECT_EQ(runWithItem(AgentClient::codex, false, AssistantStatus::ready).toStdString(),
            "ChatGPT (looking)");
  EXPECT_EQ(runWithItem(AgentClient::codex, true, AssistantStatus::missing).toStdString(),
            "ChatGPT (not on this computer)");
  // For a hand-off the send level reads "Sort and draft", so its label does not promise sending.
  EXPECT_EQ(handoffLevelLabel(AgentLevel::send).toStdString(), "Sort and draft");
  EXPECT_EQ(undoLabel(0).toStdString(), "Off");
  EXPECT_EQ(undoLabel(15).toStdString(), "15 seconds");
  SendingRules rules;
  // Zero reads "Off" in the menu label above, but the sentence here still spells out 0 seconds.
  rules.undoSeconds = 0;
  EXPECT_EQ(askBeforeSendDetail(rules).toStdString(),
            "Off. Agents send on their own, and you keep 0 seconds to take a message back.");
  // Switching off removes every copy of the name, so a list that holds "a" twice ends with just
  // "b". Switching on appends at the end and leaves the order of the others alone.
  EXPECT_EQ(toggleServer({"a", "b", "a"}, "a"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(toggleServer({"b"}, "a"), (std::vector<std::string>{"b", "a"}));
}

// The port appears only while the server runs. A problem message replaces the usual line, is
// marked as needing attention and offers Start, so the owner can try again once the port is free.
TEST(AgentsPage, ServerLine) {
  EXPECT_EQ(serverLine(false, false, 4317, std::nullopt),
            (ServerLine{"Server stopped", "neutral", false, ""}));
  EXPECT_EQ(serverLine(true, true, 4317, std::nullopt),
            (ServerLine{"Server running on 127.0.0.1:4317", "done", false, "Stop"}));
  EXPECT_EQ(
      serverLine(true, false, 4317, "Another Norl is already serving agents on port 4317"),
      (ServerLine{"Another Norl is already serving agents on port 4317", "needs", true, "Start"}));
}

// The name is the same as the id, to keep the cases short. Fields not set here, such as the time
// last seen, stay at their defaults.
AgentRecord agent(const std::string& id, AgentClient client, bool handoff = false) {
  AgentRecord a;
  a.id = id;
  a.name = id;
  a.client = client;
  a.isHandoff = handoff;
  return a;
}

// An empty list gives the three clients in the order the page offers them. A client of kind other
// removes none of them, so with Codex connected the two Claude clients remain, and the Claude Code
// hand-off agent does not count as a connection.
TEST(ConnectedAgents, MissingClients) {
  EXPECT_EQ(missingClients({}),
            (std::vector<AgentClient>{AgentClient::claudeCode, AgentClient::codex,
                                      AgentClient::claudeDesktop}));
  EXPECT_EQ(missingClients({agent("x", AgentClient::codex), agent("y", AgentClient::other),
                            agent("h", AgentClient::claudeCode, true)}),
            (std::vector<AgentClient>{AgentClient::claudeCode, AgentClient::claudeDesktop}))
      << "hand-off agents never hide a row";
}

TEST(ConnectedAgents, ActivityLine) {
  AgentRecord a = agent("a1", AgentClient::codex);
  const Actor actor = Actor::agent("a1", "Codex");
  // The three entries differ in what should exclude them: this one is today and by the agent, the
  // next is by the agent but yesterday at 23:00, and the last is today but by another agent.
  const ActivityEntry today("e1", berlin(2026, 3, 28, 8, 0), actor, ActivityKind::read,
                            "Codex read mail");
  const ActivityEntry yesterday("e2", berlin(2026, 3, 27, 23, 0), actor, ActivityKind::change,
                                "Codex archived");
  const ActivityEntry other("e3", berlin(2026, 3, 28, 9, 0), Actor::agent("a2", "Claude"),
                            ActivityKind::send, "x");
  // Without a time last seen the agent counts as never having called, even though an activity
  // entry in its name exists.
  EXPECT_EQ(agentActivityLine(a, {today}, kSettingsNow).toStdString(),
            "Waiting for its first call");
  // 30 hours before 10:00 on March 28 is 04:00 on March 27, so calendar days decide and not a span
  // of 24 hours. 50 hours before is 08:00 on March 26, which is two days back and is shown as a
  // date.
  a.lastSeenAt = addSeconds(kSettingsNow, -30 * 3600);
  EXPECT_EQ(agentActivityLine(a, {}, kSettingsNow).toStdString(), "Active yesterday");
  a.lastSeenAt = addSeconds(kSettingsNow, -50 * 3600);
  EXPECT_EQ(agentActivityLine(a, {}, kSettingsNow).toStdString(), "Active Mar 26");
  // Three hours back is 07:00 on the same day, so an age is shown. Of the three entries only the
  // first is both the agent's and from today, which gives 1 action.
  a.lastSeenAt = addSeconds(kSettingsNow, -3 * 3600);
  EXPECT_EQ(agentActivityLine(a, {today, yesterday, other}, kSettingsNow).toStdString(),
            "Active 3 h ago \u00b7 1 action today");
  // An undone action still happened, so it is counted and the total becomes 2, with the plural
  // form.
  ActivityEntry undone = today;
  undone.undone = true;
  EXPECT_EQ(agentActivityLine(a, {today, undone}, kSettingsNow).toStdString(),
            "Active 3 h ago \u00b7 2 actions today");
  // Pausing replaces the whole line, activity included. A reason, when there is one, takes the
  // place of the plain word.
  a.paused = true;
  EXPECT_EQ(agentActivityLine(a, {today}, kSettingsNow).toStdString(), "Paused");
  a.pausedReason = "Reached 30 sends this hour";
  EXPECT_EQ(agentActivityLine(a, {today}, kSettingsNow).toStdString(),
            "Reached 30 sends this hour");
}

// Both places where the token occurs have to be masked, also the one inside the comment. The first
// 8 characters stay, here "norl_cx_", and the remaining 16 become 8 bullets, so the mask does not
// give away the length.
TEST(ConnectedAgents, TokenMask) {
  const QString token = QStringLiteral("norl_cx_abcdefghijklmnop");
  const QString command =
      QStringLiteral("export NORL_TOKEN=\"") + token + QStringLiteral("\"\n# again: ") + token;
  const QString masked = maskToken(command, token);
  EXPECT_FALSE(masked.contains(token));
  EXPECT_EQ(
      masked.count(QStringLiteral("norl_cx_\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")), 2);
  EXPECT_EQ(newAgentName(AgentClient::other), "Claude");
  EXPECT_EQ(connectionStatusLine(AgentClient::claudeDesktop, false).toStdString(),
            "Waiting for Claude Desktop to connect");
  EXPECT_EQ(connectionStatusLine(AgentClient::codex, true).toStdString(), "Codex is connected");
}

TEST(AccountsPage, StatusLines) {
  // One account is used for all the rows. Each row sets the four fields the sentence depends on,
  // so nothing carries over from the row before.
  Account a("a", AccountKind::google, "a@example.com", "Work", AccountColor::work,
            AccountStatus::ok, kSettingsNow);
  struct Row {
    const char* name;
    AccountKind kind;
    AccountStatus status;
    std::optional<std::string> detail;
    std::optional<Date> synced;
    const char* expected;
  };
  // A sample account says so even though it has a sync time. For the others, ok with a time 300
  // seconds back gives "5 min ago", ok without a time drops the age, and an error shows its own
  // detail if it has one and the general sentence if not.
  for (const Row& row : std::initializer_list<Row>{
           {"sample", AccountKind::demo, AccountStatus::ok, {}, kSettingsNow, "Sample account"},
           {"never synced", AccountKind::google, AccountStatus::ok, {}, {}, "Up to date"},
           {"synced",
            AccountKind::icloud,
            AccountStatus::ok,
            {},
            addSeconds(kSettingsNow, -300),
            "Up to date, 5 min ago"},
           {"syncing", AccountKind::google, AccountStatus::syncing, {}, {}, "Syncing"},
           {"sign in",
            AccountKind::google,
            AccountStatus::needsSignIn,
            {},
            {},
            "Needs you to sign in again"},
           {"error with detail",
            AccountKind::google,
            AccountStatus::error,
            "Offline: no route",
            {},
            "Offline: no route"},
           {"error",
            AccountKind::google,
            AccountStatus::error,
            {},
            {},
            "Could not sync. It will try again."}}) {
    a.kindOf = row.kind;
    a.status = row.status;
    a.statusDetail = row.detail;
    a.lastSyncAt = row.synced;
    EXPECT_EQ(accountStatusLine(a, kSettingsNow).toStdString(), row.expected) << row.name;
  }
}

// The shape is 16 ASCII letters in either case, with hyphens and spaces ignored. The refused rows
// miss it by one thing each: 15 letters, 17 letters, a digit, a letter outside ASCII, or a tab as
// separator. Empty text is refused too.
TEST(AccountSheets, AppPasswordShape) {
  struct Row {
    const char* text;
    bool expected;
  };
  for (const Row& row : std::initializer_list<Row>{{"abcd-efgh-ijkl-mnop", true},
                                                   {"abcdefghijklmnop", true},
                                                   {"abcd efgh ijkl mnop", true},
                                                   {"ABCD-efgh-IJKL-mnop", true},
                                                   {"abcd-efgh-ijkl-mno", false},
                                                   {"abcd-efgh-ijkl-mnopq", false},
                                                   {"abcd-efgh-ijkl-mno1", false},
                                                   {"abcd-efgh-ijkl-mn\u00f6p", false},
                                                   {"abcd\tefgh-ijkl-mnop", false},
                                                   {"", false}})
    EXPECT_EQ(looksLikeAppPassword(QString::fromUtf8(row.text)), row.expected) << row.text;
}

// An ID is accepted when it contains the Google client domain and a secret is given. The domain
// may stand anywhere in the text, which is why the third case passes with blanks and another word
// around it.
TEST(AccountSheets, GoogleClient) {
  EXPECT_FALSE(googleClientAcceptable(QStringLiteral("123.apps.googleusercontent.com"), {}));
  EXPECT_FALSE(googleClientAcceptable(QStringLiteral("123-abc"), QStringLiteral("s")));
  EXPECT_TRUE(googleClientAcceptable(QStringLiteral(" x.apps.googleusercontent.com y"),
                                     QStringLiteral("s")));
  // Removes spaces and tabs from both ends and nothing else. From the right it stops at the
  // newline, so that stays, although there are blanks behind it.
  EXPECT_EQ(trimBlanks(QStringLiteral(" \tid\n \t")).toStdString(), "id\n");
  AppSettings s;
  EXPECT_FALSE(hasStoredGoogleClient(s));
  // An empty ID counts the same as none at all.
  s.googleClientId = "";
  EXPECT_FALSE(hasStoredGoogleClient(s));
  s.googleClientId = "  ";
  EXPECT_TRUE(hasStoredGoogleClient(s)) << "blanks count as set here";
}

// Each move gives the next step and two flags. Looking around sets the first flag alone, while
// finishing from the assistant step, by turning it on or by not now, sets both. An event that does
// not fit its step returns the same step with both flags false.
TEST(FirstRun, StateMachine) {
  using E = FirstRunEvent;
  struct Row {
    const char* name;
    int step;
    E event;
    bool hasAccount;
    FirstRunMove expected;
  };
  // The account matters at step 1, where continuing without one stays there. Going back works from
  // step 2 but not from step 3. The last row shows that a step outside 1 to 3 acts like the
  // assistant step and keeps its own number, 7.
  for (const Row& row : std::initializer_list<Row>{
           {"continue without an account", 1, E::continueOn, false, {1, false, false}},
           {"continue with an account", 1, E::continueOn, true, {2, false, false}},
           {"look around", 1, E::lookAround, false, {1, true, false}},
           {"no back from the first step", 1, E::back, true, {1, false, false}},
           {"back", 2, E::back, true, {1, false, false}},
           {"continue to the assistant", 2, E::continueOn, true, {3, false, false}},
           {"no finishing from the calendars", 2, E::notNow, true, {2, false, false}},
           {"not now", 3, E::notNow, true, {3, true, true}},
           {"turn on", 3, E::turnOn, true, {3, true, true}},
           {"no way back from the assistant", 3, E::back, true, {3, false, false}},
           {"another value is the assistant step", 7, E::turnOn, true, {7, true, true}}})
    EXPECT_EQ(firstRunMove(row.step, row.event, row.hasAccount), row.expected) << row.name;
  EXPECT_EQ(firstRunHint(1).toStdString(), "Passwords and tokens stay in your keyring.");
  EXPECT_EQ(firstRunHint(2).toStdString(), "The system asks once for calendar access.");
}

TEST(FirstRun, ICloudOfferFollowsTheKind) {
  // The colours are crossed on purpose, the Google account with the iCloud colour and the other
  // way round, so a check on colour instead of kind would fail.
  Account google("g", AccountKind::google, "g@example.com", "Work", AccountColor::icloud,
                 AccountStatus::ok, kSettingsNow);
  Account icloud("i", AccountKind::icloud, "i@example.com", "iCloud", AccountColor::work,
                 AccountStatus::ok, kSettingsNow);
  EXPECT_TRUE(offersICloud({}));
  EXPECT_TRUE(offersICloud({google})) << "an icloud colour is not an iCloud account";
  EXPECT_FALSE(offersICloud({google, icloud}));
  EXPECT_EQ(firstRunAccountDetail(AccountKind::icloud).toStdString(), "iCloud \u00b7 Mail");
  // A local account has no wording of its own and gets the same line as Google.
  EXPECT_EQ(firstRunAccountDetail(AccountKind::local).toStdString(),
            "Google \u00b7 Mail and calendar");
}

TEST(SourcesPage, Rows) {
  SourceSettings s;
  EXPECT_EQ(sourceDetail(SourceKind::github, true, s), sourceDescription(SourceKind::github));
  // An empty name is treated like a missing one, so a row never reads "Connected to" with nothing
  // after it.
  s.githubLogin = "";
  s.slackTeamName = "";
  EXPECT_EQ(sourceDetail(SourceKind::slack, true, s), sourceDescription(SourceKind::slack))
      << "an empty team name";
  s.githubLogin = "octo";
  s.slackTeamName = "Acme";
  EXPECT_EQ(sourceDetail(SourceKind::github, true, s).toStdString(), "Connected as octo");
  EXPECT_EQ(sourceDetail(SourceKind::slack, true, s).toStdString(), "Connected to Acme");
  // The login is still stored here, but a source that is not connected shows its description and
  // not the old name.
  EXPECT_EQ(sourceDetail(SourceKind::github, false, s), sourceDescription(SourceKind::github));
  EXPECT_EQ(sourceDetail(SourceKind::granola, true, s), sourceDescription(SourceKind::granola));
  // A refused token says why until the source is connected again.
  EXPECT_EQ(
      sourceDetail(SourceKind::github, false, s, "GitHub refused the credential").toStdString(),
      "Needs sign-in: GitHub refused the credential");
  // Being connected wins over a refusal that is still on record, so the reason disappears as soon
  // as the source works again.
  EXPECT_EQ(
      sourceDetail(SourceKind::github, true, s, "GitHub refused the credential").toStdString(),
      "Connected as octo");

  struct Row {
    SourceKind kind;
    bool connected;
    bool browserSlack;
    bool signingIn;
    SourceControl control;
    SourceBlock block;
  };
  // The control depends on kind, connection and browser sign-in; the block depends on kind,
  // connection and a running sign-in. Slack without browser sign-in gets the plain connect button,
  // and with it a column of its own. A running Slack sign-in shows the waiting block even while
  // connected, in place of the toggles. Intercom ignores the Slack flag.
  for (const Row& row : std::initializer_list<Row>{
           {SourceKind::slack, false, false, false, SourceControl::connect, SourceBlock::none},
           {SourceKind::slack, false, true, true, SourceControl::slackColumn,
            SourceBlock::slackWaiting},
           {SourceKind::slack, true, true, false, SourceControl::connectedMenu,
            SourceBlock::slackToggles},
           {SourceKind::slack, true, true, true, SourceControl::connectedMenu,
            SourceBlock::slackWaiting},
           {SourceKind::github, false, false, true, SourceControl::githubColumn,
            SourceBlock::githubCode},
           {SourceKind::granola, true, false, false, SourceControl::connectedMenu,
            SourceBlock::none},
           {SourceKind::intercom, false, true, false, SourceControl::connect, SourceBlock::none}}) {
    EXPECT_EQ(sourceControl(row.kind, row.connected, row.browserSlack), row.control);
    EXPECT_EQ(sourceBlock(row.kind, row.connected, row.signingIn), row.block);
    // The divider is drawn exactly when no block follows the row, so the two always have to agree.
    EXPECT_EQ(sourceRowDivider(row.kind, row.connected, row.signingIn),
              row.block == SourceBlock::none);
  }
}

// Without a connector the help falls back to the word "Key" and has no link. A link becomes a
// button only if it is a web address, so a script, a local file or an empty text gets none.
TEST(SourcesPage, CredentialHelp) {
  EXPECT_EQ(noConnectorHelp(), (CredentialHelpText{"Key", "", ""}));
  EXPECT_TRUE(usableLink(QStringLiteral(
      "https://github.com/settings/tokens/new?scopes=notifications&description=Norl")));
  EXPECT_FALSE(usableLink({}));
  EXPECT_FALSE(usableLink(QStringLiteral("javascript:alert(1)")));
  EXPECT_FALSE(usableLink(QStringLiteral("file:///etc/passwd")));
}

TEST(CalendarsPage, Groups) {
  Account google("g", AccountKind::google, "g@example.com", "Work", AccountColor::work,
                 AccountStatus::ok, kSettingsNow);
  Account icloud("i", AccountKind::icloud, "i@example.com", "iCloud", AccountColor::personal,
                 AccountStatus::ok, kSettingsNow);
  // The four entries mix the two sources on purpose. The grouping follows the source, so both
  // eventkit calendars go together even though one belongs to the iCloud account and the other to
  // no listed account.
  const std::vector<CalendarInfo> calendars{
      {"c1", "g", "p1", "Work", AccountColor::work, true, CalendarSource::google},
      {"l1", "local", "e1", "Home", AccountColor::icloud, true, CalendarSource::eventkit},
      {"c2", "g", "p2", "Team", AccountColor::work, false, CalendarSource::google},
      {"i1", "i", "e2", "Family", AccountColor::personal, true, CalendarSource::eventkit}};
  const auto groups = calendarGroups({google, icloud}, calendars);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title.toStdString(), "g@example.com");
  // The second of these carries false where the first has true and is listed all the same.
  EXPECT_EQ(groups[0].calendars.size(), 2u);
  EXPECT_EQ(groups[1].title.toStdString(), "On this computer");
  EXPECT_EQ(groups[1].calendars[0].id, "l1");
  EXPECT_EQ(groups[1].calendars[1].id, "i1") << "an iCloud account's own calendars sit here";
  // An account without calendars gets no empty heading.
  EXPECT_TRUE(calendarGroups({google}, {}).empty());
}

TEST(ActivityPage, FiltersAndTrailing) {
  const Actor a = Actor::agent("a1", "Claude");
  // Ids start at 1 and indexes at 0, so activity[3] below is the entry with id 4. Entry 2 is the
  // user's and entry 5 a rule's, which leaves six by the agent: one sent, one change and two held.
  // The read and the hand-off match none of the three filters.
  const std::vector<ActivityEntry> activity{
      {"1", kSettingsNow, a, ActivityKind::send, "Claude sent", "conversation:c1",
       UndoPayload::deleteDraft("d")},
      {"2", kSettingsNow, Actor::user(), ActivityKind::change, "You archived"},
      {"3", kSettingsNow, a, ActivityKind::change, "Claude archived", "today:t1",
       UndoPayload::deleteDraft("d")},
      {"4", kSettingsNow, a, ActivityKind::held, "Claude held", "conversation:c2"},
      {"5", kSettingsNow, Actor::rule("Norl"), ActivityKind::change, "Norl set aside"},
      {"6", kSettingsNow, a, ActivityKind::read, "Claude read"},
      {"7", kSettingsNow, a, ActivityKind::held, "Claude held an answer", "event:e1",
       UndoPayload::deleteDraft("d")},
      {"8", kSettingsNow, a, ActivityKind::handoff, "Claude finished", "conversation:c3"}};
  const auto agent = agentEntries(activity);
  EXPECT_EQ(agent.size(), 6u);
  EXPECT_EQ(shownEntries(agent, ActivityFilter::sent).size(), 1u);
  EXPECT_EQ(shownEntries(agent, ActivityFilter::changes).size(), 1u);
  EXPECT_EQ(shownEntries(agent, ActivityFilter::held).size(), 2u);
  EXPECT_EQ(heldEntries(agent), 2);
  EXPECT_EQ(activityFilterFromText(QStringLiteral("held")), ActivityFilter::held);
  // The text has to match exactly; a capital letter is enough to give no filter.
  EXPECT_EQ(activityFilterFromText(QStringLiteral("Held")), std::nullopt);

  bool waiting = true;
  // Captures waiting by reference, so changing it later gives the same entry a different answer,
  // as when an invitation has been answered in the meantime.
  const auto awaiting = [&](const std::string& id) { return id == "e1" && waiting; };
  const auto trailing = [&](const ActivityEntry& e) { return activityTrailing(e, awaiting); };
  EXPECT_EQ(trailing(activity[0]), (ActivityTrailing{"", false, false, true, true, "c1"}));
  EXPECT_EQ(trailing(activity[2]), (ActivityTrailing{"", false, false, false, true, ""}))
      << "a Today item offers only Undo";
  // A held entry about a conversation gets the first flag and the conversation's id. The held
  // entry about an event, activity[6], gets the second flag instead, and only while the event is
  // still waiting for an answer.
  EXPECT_EQ(trailing(activity[3]), (ActivityTrailing{"", true, false, false, false, "c2"}));
  EXPECT_EQ(trailing(activity[5]), (ActivityTrailing{"Read", false, false, false, false, ""}));
  EXPECT_EQ(trailing(activity[6]), (ActivityTrailing{"", false, true, false, false, "e1"}));
  waiting = false;
  EXPECT_EQ(trailing(activity[6]), (ActivityTrailing{"", false, false, false, true, ""}))
      << "an answered invitation falls back to Undo";
  EXPECT_EQ(trailing(activity[7]), (ActivityTrailing{"", false, false, true, false, "c3"}));
  // The copy keeps its undo data and its conversation, yet just the word "Undone" remains, so the
  // same action cannot be offered for undo twice.
  ActivityEntry undone = activity[0];
  undone.undone = true;
  EXPECT_EQ(trailing(undone), (ActivityTrailing{"Undone", false, false, false, false, ""}));
}

TEST(GeneralPage, RememberedSenders) {
  std::map<std::string, SenderRule> rules;
  // Stores under the email, so adding the same address again replaces its rule. The date is the
  // same for each and supplies the "March 5" in the sentence below.
  const auto add = [&](const std::string& email, ConversationState state, int64_t count) {
    rules[email] = SenderRule(email, state, count, berlin(2026, 3, 5, 9, 0));
  };
  // Neither rule is shown: a single fyi is too few to count as remembered, and done is left out
  // even with a count of 5. Two fyi, or one needsYou, are enough in the cases that follow.
  add("once@example.com", ConversationState::fyi, 1);
  add("done@example.com", ConversationState::done, 5);
  EXPECT_TRUE(rememberedSenders(rules).empty());
  add("b@example.com", ConversationState::fyi, 2);
  add("a@example.com", ConversationState::needsYou, 1);
  const auto shown = rememberedSenders(rules);
  ASSERT_EQ(shown.size(), 2u);
  // The result is in order of email, not in the order of adding: b was added before a.
  EXPECT_EQ(shown[0].email, "a@example.com");
  EXPECT_EQ(rememberedSenderDetail(shown[0]).toStdString(),
            "Always shown. No rule sets its mail aside.");
  EXPECT_EQ(rememberedSenderDetail(shown[1]).toStdString(),
            "Set aside since March 5. Its mail goes to Nothing to do.");

  AppSettings s;
  // Either sign is enough by itself: a demo account while the mode is off, or the mode while there
  // are no accounts.
  EXPECT_FALSE(sampleDataPresent(s, {}));
  Account demo("d", AccountKind::demo, "d@example.com", "Demo", AccountColor::work,
               AccountStatus::ok, kSettingsNow);
  EXPECT_TRUE(sampleDataPresent(s, {demo}));
  s.demoMode = true;
  EXPECT_TRUE(sampleDataPresent(s, {}));
}

// A server that could not be asked is told by what happened, never as a wrong password.
TEST(SettingsRulesTest, UnreachableServerSaysWhatHappened) {
  const struct {
    const char* failure;
    const char* said;
  } cases[] = {
      {"Cannot reach imap.mail.me.com:993: certificate not trusted: self-signed certificate",
       "The mail server's certificate is not trusted (self-signed certificate), so the password "
       "was not sent. Check the server's address."},
      {"Cannot reach h:993: certificate not trusted",
       "The mail server's certificate is not trusted, so the password was not sent. Check the "
       "server's address."},
      {"The certificate of imap.mail.me.com:993 is not trusted (unable to get local issuer "
       "certificate), so Norl sent it nothing. A network that inspects secure connections, or a "
       "wrong server address, does this.",
       "The mail server's certificate is not trusted (unable to get local issuer certificate), so "
       "the password was not sent. Check the server's address."},
      {"The certificate of h:993 is not trusted, so Norl sent it nothing.",
       "The mail server's certificate is not trusted, so the password was not sent. Check the "
       "server's address."},
      {"Connecting to h:993 timed out after 30 s",
       "The mail server did not answer: Connecting to h:993 timed out after 30 s. Check your "
       "connection and try again."},
      {"Cannot reach h:993: Connection refused.",
       "The mail server could not be reached: Cannot reach h:993: Connection refused. Check your "
       "connection and try again."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unreachableServerText(c.failure).toStdString(), c.said) << c.failure;
}

}  // namespace
}  // namespace norl::settings
