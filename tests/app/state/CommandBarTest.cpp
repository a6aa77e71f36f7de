#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/state/ActionsFixture.h"
#include "app/state/shell/CommandBarState.h"
#include "support/ScriptSearchCases.h"

namespace norl {
namespace {

class CommandBarTest : public ActionsFixture {
 protected:
  // Conversations c1..cN of account "acc" about "Quarterly report", newest first.
  AppEnvironment& reports(int n, ConversationState state = ConversationState::needsYou) {
    account("acc");
    store.save(CalendarInfo("cal", "acc", "cal", "Work", AccountColor::work, true,
                            CalendarSource::google));
    for (int i = 1; i <= n; ++i) {
      auto c = conversation("c" + std::to_string(i), state, addSeconds(start(), -3600.0 * i));
      c.subject = "Quarterly report " + std::to_string(i);
      store.save(c);
    }
    deliver();
    return makeEnv();
  }
  void event(const std::string& id, const std::string& title, Date from, Date to) {
    store.save(
        Event(id, "cal", "", title, from, to, false,
              {Attendee{Person("Ann Lee", "ann@example.net"), InviteResponse::accepted, false}},
              std::nullopt, false));
  }
  // The rows once the bar's search for the inputs now has ended.
  std::vector<std::string> ids() const {
    env->waitForCommandRows();
    std::vector<std::string> out;
    for (const auto& item : env->commandItems()) out.push_back(item.id());
    return out;
  }
};

TEST_F(CommandBarTest, QueryJoinsTokensAndTextTrimmingBlanksOnly) {
  AppEnvironment& app = reports(1);
  UIState& ui = *app.ui();
  EXPECT_EQ(app.commandQuery(), "");
  ui.setCommandText(" \t ");
  EXPECT_EQ(app.commandQuery(), "");
  ui.setCommandTokens({"from:ann", "is:unread"});
  ui.setCommandText("deck \n");
  EXPECT_EQ(app.commandQuery(), "from:ann is:unread deck \n");
  ui.setCommandText("");
  EXPECT_EQ(app.commandQuery(), "from:ann is:unread");
}

TEST_F(CommandBarTest, EmptyQueryListsFiveOfYourTurnAndAHandOffRow) {
  AppEnvironment& app = reports(7);
  EXPECT_EQ(ids(), (std::vector<std::string>{"cc1", "cc2", "cc3", "cc4", "cc5", "handoff"}));
  app.ui()->setCommandText("   ");
  EXPECT_EQ(ids().size(), 6u);  // still empty: no server row
}

TEST_F(CommandBarTest, WordsAskForSixAndArchivedOnlyUnderEverything) {
  AppEnvironment& app = reports(8);
  auto archived = *store.get<Conversation>("c2");
  archived.archived = true;
  store.save(archived);
  deliver();
  app.ui()->setCommandText("quarterly");
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"cc1", "cc3", "cc4", "cc5", "cc6", "handoff", "server"}));
  app.ui()->setMailFilter(MailFilter::everything);
  EXPECT_EQ(ids(), (std::vector<std::string>{"cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "handoff",
                                             "server"}));
}

TEST_F(CommandBarTest, EventsFromTodayOnByStartAtMostThree) {
  AppEnvironment& app = reports(0);
  const Date today = berlin(2026, 3, 28, 0, 0);
  event("old", "Ann sync", addSeconds(today, -86400), addSeconds(today, -3600));
  event("overnight", "Ann sync", addSeconds(today, -7200), addSeconds(today, 3600));
  event("later", "Ann sync", addSeconds(today, 86400 * 3), addSeconds(today, 86400 * 3 + 1800));
  event("soon", "Ann sync", addSeconds(today, 86400), addSeconds(today, 86400 + 1800));
  event("next", "Ann sync", addSeconds(today, 86400 * 2), addSeconds(today, 86400 * 2 + 1800));
  event("other", "Budget", addSeconds(today, 86400), addSeconds(today, 86400 + 1800));
  deliver();
  UIState& ui = *app.ui();
  ui.setCommandText("ann sy");
  EXPECT_EQ(ids(), (std::vector<std::string>{"eovernight", "esoon", "enext", "server"}));

  // Tokens alone, without from:, search no events; from: searches by its value.
  ui.setCommandText("");
  ui.setCommandTokens({"is:unread"});
  EXPECT_EQ(ids(), std::vector<std::string>{"server"});
  ui.setCommandTokens({"from:budget"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"eother", "server"}));
}

TEST_F(CommandBarTest, MovingWrapsAndActivatingClampsTheHighlight) {
  AppEnvironment& app = reports(0);
  UIState& ui = *app.ui();
  app.commandMove(1);
  app.commandBarActivate();  // no rows: nothing
  EXPECT_EQ(ui.commandSelection(), 0);

  store.eraseAll();
  env.reset();
  AppEnvironment& two = reports(2);
  UIState& ui2 = *two.ui();
  two.openCommandBar();
  ASSERT_EQ(ids().size(), 3u);  // cc1, cc2, handoff
  two.commandMove(-1);
  EXPECT_EQ(ui2.commandSelection(), 2);
  two.commandMove(1);
  EXPECT_EQ(ui2.commandSelection(), 0);

  // A highlight left past the rows performs the last one: the hand-off of both.
  ui2.setCommandSelection(7);
  two.commandBarActivate();
  EXPECT_FALSE(ui2.commandBarOpen());
  ASSERT_TRUE(ui2.handoffRequest());
  EXPECT_EQ(ui2.handoffRequest()->title, "2 conversations");
}

TEST_F(CommandBarTest, PerformingRows) {
  AppEnvironment& app = reports(2, ConversationState::waiting);
  event("e1", "Ann sync", berlin(2026, 3, 30, 10, 0), berlin(2026, 3, 30, 11, 0));
  deliver();
  UIState& ui = *app.ui();
  app.openCommandBar();
  ui.setCommandText("quarterly report 2");
  app.waitForCommandRows();
  app.performCommand("cc2");
  EXPECT_FALSE(ui.commandBarOpen());
  EXPECT_EQ(ui.place(), Place::mail);
  EXPECT_EQ(ui.mailFilter(), MailFilter::waiting);
  EXPECT_EQ(selected(), "c2");
  EXPECT_TRUE(ui.conversationOpen());

  app.openCommandBar();
  ui.setCommandText("ann");
  app.waitForCommandRows();
  app.performCommand("ee1");
  EXPECT_FALSE(ui.commandBarOpen());
  EXPECT_EQ(ui.place(), Place::calendar);
  EXPECT_EQ(ui.calendarAnchor(), berlin(2026, 3, 30, 10, 0));
  EXPECT_EQ(ui.selectedEventId(), std::string("e1"));
}

TEST_F(CommandBarTest, QmlRowsCarryWhatTheBarShows) {
  AppEnvironment& app = reports(1);
  event("e1", "Ann sync", berlin(2026, 3, 30, 10, 0), berlin(2026, 3, 30, 11, 0));
  deliver();
  app.ui()->setCommandText("ann");
  app.waitForCommandRows();
  std::vector<QString> kinds;
  for (const auto& row : app.commandRows()) kinds.push_back(row.toMap()["kind"].toString());
  EXPECT_EQ(kinds, (std::vector<QString>{"event", "serverSearch"}));
  const QVariantMap event = app.commandRows().front().toMap();
  EXPECT_EQ(event["id"].toString(), "ee1");
  EXPECT_EQ(event["title"].toString(), "Ann sync");
  EXPECT_EQ(event["dayLabel"].toString(), "Monday");

  app.ui()->setCommandText("");
  const QVariantMap conversation = app.commandRows().front().toMap();
  EXPECT_EQ(conversation["kind"].toString(), "conversation");
  EXPECT_EQ(conversation["conversationId"].toString(), "c1");
  EXPECT_EQ(conversation["subject"].toString(), "Quarterly report 1");
  EXPECT_EQ(app.commandRows().back().toMap()["count"].toInt(), 1);
}

TEST_F(CommandBarTest, RowsAreComputedOncePerChangeOfTheirInputs) {
  AppEnvironment& app = reports(3);
  std::atomic<int> searches = 0;
  onSearch = [&](std::stop_token) { ++searches; };
  QSignalSpy changed(&app, &AppEnvironment::commandRowsChanged);
  EXPECT_EQ(app.commandResults().conversations.size(), 3u);  // Your turn, without a search
  app.ui()->setCommandText("quarterly");
  for (int read = 0; read < 3; ++read) EXPECT_EQ(ids().size(), 5u);
  EXPECT_EQ(searches, 1);
  store.save(conversation("c9", ConversationState::needsYou, start()));
  deliver();
  EXPECT_GE(changed.count(), 1);
  app.ui()->setCommandText("");
  EXPECT_EQ(app.commandResults().conversations.front().id, "c9");
  EXPECT_EQ(searches, 1);
}

// A keystroke stops the search of the text before it; that search's rows never show, the newest
// query's do.
TEST_F(CommandBarTest, AKeystrokeStopsTheSearchUnderWay) {
  AppEnvironment& app = reports(3);
  auto budget = conversation("b1", ConversationState::needsYou, addSeconds(start(), -60));
  budget.subject = "Budget review";
  store.save(budget);
  deliver();
  std::mutex mutex;
  std::condition_variable_any changed;
  int searches = 0;
  bool firstStopped = false;
  onSearch = [&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    const int n = ++searches;
    changed.notify_all();
    // The first search is held until something stops it.
    if (n == 1) firstStopped = !changed.wait(lock, stop, [] { return false; });
  };
  // What the rows answered each time the bar was told they changed, read as the window does.
  std::vector<std::string> shown;
  QObject::connect(&app, &AppEnvironment::commandRowsChanged, &app,
                   [&] { shown.push_back(app.commandRowsQuery()); });

  UIState& ui = *app.ui();
  ui.setCommandText("quarterly");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return searches == 1; });
  }
  ui.setCommandText("budget");
  EXPECT_EQ(ids(), (std::vector<std::string>{"cb1", "handoff", "server"}));
  QCoreApplication::sendPostedEvents();  // the window's turn: nothing older comes in
  EXPECT_EQ(ids(), (std::vector<std::string>{"cb1", "handoff", "server"}));
  EXPECT_TRUE(firstStopped);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "quarterly"), 0);
  EXPECT_EQ(shown.back(), "budget");
}

// A stopped search that does not return at once (a part of it cannot look at its token) does not
// hold back the newer query's search: its rows come in while the stopped one still runs, and the
// stopped one's rows never show.
TEST_F(CommandBarTest, ANewerSearchDoesNotWaitForAStoppedOneToReturn) {
  AppEnvironment& app = reports(3);
  auto budget = conversation("b1", ConversationState::needsYou, addSeconds(start(), -60));
  budget.subject = "Budget review";
  store.save(budget);
  deliver();
  std::mutex mutex;
  std::condition_variable changed;
  int searches = 0;
  bool release = false, firstReleased = false, firstSawStop = false;
  onSearch = [&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    const int n = ++searches;
    changed.notify_all();
    if (n != 1) return;
    // Held, whatever its token says, until the test lets it go; the bound only keeps a failing
    // run from hanging.
    firstReleased = changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    firstSawStop = stop.stop_requested();
  };
  std::vector<std::string> shown;
  QObject::connect(&app, &AppEnvironment::commandRowsChanged, &app,
                   [&] { shown.push_back(app.commandRowsQuery()); });

  UIState& ui = *app.ui();
  ui.setCommandText("quarterly");
  (void)app.commandItems();  // the window reads the rows: the search starts
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return searches == 1; });
  }
  ui.setCommandText("budget");
  while (app.commandRowsQuery() != "budget")
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(ids(), (std::vector<std::string>{"cb1", "handoff", "server"}));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ids(), (std::vector<std::string>{"cb1", "handoff", "server"}));
  EXPECT_TRUE(firstReleased) << "the newer rows waited for the stopped search";
  EXPECT_TRUE(firstSawStop);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "quarterly"), 0);
}

// A word is found in mail of every script as its readers write it: inside a run of Chinese,
// Japanese or Thai letters, without Arabic or Hebrew vowel marks, with either Turkish I.
TEST_F(CommandBarTest, WordsAreFoundInEveryScript) {
  account("acc");
  double hoursAgo = 1;
  for (const test::ScriptMail& mail : test::kScriptMails) {
    const std::string id(mail.id);
    Conversation c =
        conversation(id, ConversationState::needsYou, addSeconds(start(), -3600.0 * hoursAgo++));
    c.subject = mail.subject;
    c.snippet = "";
    const Person sender(std::string(mail.sender), std::string(mail.address));
    c.participants = {sender};
    store.save(c);
    if (!mail.body.empty())
      store.save(Message("m-" + id, id, "acc", "p-" + id, std::nullopt, {}, sender, {}, {},
                         c.lastMessageAt, "", std::string(mail.body), std::nullopt, {}, false,
                         std::nullopt));
  }
  deliver();
  AppEnvironment& app = makeEnv();
  for (const test::ScriptQuery& q : test::kScriptQueries) {
    app.ui()->setCommandText(QString::fromStdString(std::string(q.query)));
    const std::vector<std::string> rows = ids();
    const bool found = std::find(rows.begin(), rows.end(), "c" + std::string(q.mail)) != rows.end();
    EXPECT_EQ(found, q.found) << q.query << " in " << q.mail;
  }
}

// Rows a search cut short by its time budget show at once under a note that more may match,
// while the search goes on without the budget; its rows then take their place.
TEST_F(CommandBarTest, RowsCutShortByTheBudgetAreMarkedWhileTheSearchGoesOn) {
  // Enough matches that the walk of them is cut before its end.
  AppEnvironment& app = reports(3000);
  store.setSearchBudget({std::chrono::milliseconds(0), 1});
  CommandBarState bar;
  bar.setEnv(&app);
  auto notes = [&] {
    int n = 0;
    for (const QVariant& entry : bar.entries())
      if (entry.toMap().value("name").toString() == "More may match: searching further") ++n;
    return n;
  };
  app.ui()->setCommandText("quarterly");
  app.waitForCommandRows();
  EXPECT_TRUE(app.commandResults().partial);
  EXPECT_EQ(app.commandResults().conversations.size(), 6u);
  EXPECT_EQ(notes(), 1);
  app.waitForCommandRows();  // the search that goes on
  EXPECT_FALSE(app.commandResults().partial);
  EXPECT_EQ(ids(), (std::vector<std::string>{"cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "handoff",
                                             "server"}));
  EXPECT_EQ(notes(), 0);
}

TEST_F(CommandBarTest, ASearchThatFailsIsReportedAndFindsNothing) {
  AppEnvironment& app = reports(2);
  LogCapture log;
  onSearch = [](std::stop_token) { throw StoreError::sqlite("disk I/O error"); };
  app.ui()->setCommandText("quarterly");
  EXPECT_EQ(ids(), std::vector<std::string>{"server"});
  EXPECT_EQ(toast(), AppEnvironment::plainText(StoreError::sqlite("disk I/O error")));
  EXPECT_TRUE(log.contains("Action failed: SQLite: disk I/O error"));

  onSearch = nullptr;
  app.ui()->setCommandText("quarterly report");
  EXPECT_EQ(ids().size(), 4u);
}

TEST_F(CommandBarTest, ReturnGoesToTheFirstThingThatTakesIt) {
  AppEnvironment& app = reports(2);
  auto handoffs = std::make_shared<FakeHandoffs>();
  app.setHandoffRunner(handoffs);
  UIState& ui = *app.ui();

  // Outside Mail, with nothing pending: nothing.
  app.commandReturn();
  EXPECT_EQ(ui.place(), Place::today);

  // A pending hand-off request starts with the view state's client.
  ui.setHandoffClient(AgentClient::codex);
  ui.setHandoffRequest(HandoffRequest{{HandoffTarget::event("e1")}, "Sync", "Prepare"});
  app.commandReturn();
  ASSERT_EQ(handoffs->starts.size(), 1u);
  EXPECT_EQ(handoffs->starts[0].client, AgentClient::codex);
  EXPECT_FALSE(ui.handoffRequest());

  // The open bar takes Return before the request.
  ui.setHandoffRequest(HandoffRequest{{HandoffTarget::event("e1")}, "Sync", "Prepare"});
  ui.setCommandBarOpen(true);
  ui.setCommandSelection(1);
  app.commandReturn();
  EXPECT_EQ(selected(), "c2");
  EXPECT_FALSE(ui.commandBarOpen());
  EXPECT_EQ(handoffs->starts.size(), 1u);

  // Mail, open, resting: the stored draft is sent, or nothing happens without one.
  app.workspace().saveDraft(
      Draft("d2", std::string("c2"), "acc", {Person("O", "other@example.net")}, {}, "Re", "Fine",
            {}, Actor::user()),
      Actor::user());
  deliver();
  app.commandReturn();
  deliver();
  EXPECT_TRUE(app.draftsByConversation().empty());
  ASSERT_EQ(app.outbox().size(), 1u);
  app.commandReturn();
  deliver();
  EXPECT_EQ(app.outbox().size(), 1u);

  // A message held for the owner goes before the draft.
  OutboxItem held = app.outbox().front();
  held.status = OutboxStatus::held;
  store.save(held);
  app.workspace().saveDraft(
      Draft("d3", std::string("c2"), "acc", {Person("O", "other@example.net")}, {}, "Re", "Also",
            {}, Actor::user()),
      Actor::user());
  deliver();
  app.commandReturn();
  deliver();
  EXPECT_EQ(store.get<OutboxItem>(held.id)->status, OutboxStatus::waiting);
  EXPECT_EQ(app.draftsByConversation().size(), 1u);
}

TEST_F(CommandBarTest, ServerSearchAsksEveryAccountInTurn) {
  AppEnvironment& app = reports(1);
  account("b", AccountKind::google, "", 5);
  account("c", AccountKind::google, "", 9);
  fakeMail("acc")->searchFails = true;
  fakeMail("b")->searchIds = {"c1"};
  // "c" has no mail provider.
  deliver();
  LogCapture log;

  app.serverSearch("from:ann is:unread");
  EXPECT_EQ(toast(), "Type some words to search older mail.");
  EXPECT_EQ(mail["b"]->searches, 0);

  app.serverSearch("from:ann invoice");
  EXPECT_EQ(toast(), "Searching all mail on the server\u2026");
  settle();
  EXPECT_EQ(toast(), "Found 1 older conversation.");
  EXPECT_EQ(mail["acc"]->searches, 1);
  EXPECT_TRUE(log.contains("Server search failed for acc: Offline: no route"));

  mail["b"]->searchIds = {"c1", "c2"};
  app.serverSearch("invoice");
  settle();
  EXPECT_EQ(toast(), "Found 2 older conversations.");

  mail["b"]->searchFails = true;
  app.serverSearch("invoice");
  settle();
  EXPECT_EQ(toast(), "Nothing older matched.");
}

}  // namespace
}  // namespace norl
