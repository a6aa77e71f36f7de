/*
 * Checks what the owner sees after acting on a conversation or a Today row: the wording of errors,
 * the snooze choices, the next selected row, the toast and what undo takes back. The cases call
 * AppEnvironment directly and read the selection straight after the call, because it moves before
 * anything is stored. They call settle() before they look at the store or at the toast a stored
 * change brings. Clock, store and environment belong to the fixture, so a loop that needs a fresh
 * start drops the environment first.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>

#include "app/state/ActionsFixture.h"
#include "app/state/shared/Formatting.h"
#include "core/store/StoreError.h"

namespace norl {
namespace {

class TriageActionsTest : public ActionsFixture {};

// plainText() is called without an environment, so a plain TEST is enough. It takes an
// exception_ptr, which lets one table hold unrelated error types and even a thrown int.
TEST(PlainText, SentencesForTheOwner) {
  struct Case {
    std::exception_ptr error;
    QString expected;
  };
  // The generic parameter keeps each error's concrete type. Passed as a base class it would be
  // sliced, and plainText() could no longer tell the kinds apart.
  const auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  // Message text gets a capital first letter and a full stop, unless it already ends in a question
  // or exclamation mark; blank text falls back to the general sentence. An empty sign-in message
  // has its own sentence, but one made of spaces takes the general one. Waiting times are cut to
  // whole seconds between 1 and 86400: 0.4 gives 1, 12.9 gives 12, NaN gives 1 and 1e300 gives
  // 86400. The text of a foreign exception such as runtime_error is not shown to the owner.
  const std::vector<Case> cases = {
      {ptr(WorkspaceError::notFound("conversation c9")), "That item is gone."},
      {ptr(WorkspaceError::invalid("this cannot be undone")), "This cannot be undone."},
      {ptr(ProviderError::failed("the mailbox is full")), "The mailbox is full."},
      {ptr(ProviderError::failed("really?")), "Really?"},
      {ptr(ProviderError::failed("stop!")), "Stop!"},
      {ptr(ProviderError::failed("  \n ")), "Something went wrong. Try again."},
      {ptr(ProviderError::failed("")), "Something went wrong. Try again."},
      // Upper-casing may grow the first character.
      {ptr(ProviderError::failed("\xC3\x9F is no letter here")), "SS is no letter here."},
      {ptr(ProviderError::needsSignIn("")), "Sign in to this account again."},
      {ptr(ProviderError::needsSignIn("  ")), "Something went wrong. Try again."},
      {ptr(ProviderError::rateLimited(0.4)),
       "The server asked Norl to slow down. Try again in 1 seconds."},
      {ptr(ProviderError::rateLimited(12.9)),
       "The server asked Norl to slow down. Try again in 12 seconds."},
      {ptr(ProviderError::rateLimited(std::nan(""))),
       "The server asked Norl to slow down. Try again in 1 seconds."},
      {ptr(ProviderError::rateLimited(1e300)),
       "The server asked Norl to slow down. Try again in 86400 seconds."},
      {ptr(ProviderError::offline("x")),
       "Norl could not reach the server. Check your connection and try again."},
      {ptr(ProviderError::cursorExpired()),
       "Norl is reading this account again from the start. Try again in a minute."},
      {ptr(StoreError::sqlite("disk I/O error")), "SQLite: disk I/O error."},
      {ptr(std::runtime_error("basic_string::_M_create")), "Something went wrong. Try again."},
      {ptr(42), "Something went wrong. Try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(AppEnvironment::plainText(c.error), c.expected);
}

TEST_F(TriageActionsTest, SnoozeOptionsByDayAndHour) {
  struct Case {
    Date at;
    std::vector<std::pair<QString, Date>> expected;
  };
  // Later is three hours on: 18:59 gives 21:59, while 19:00 would give 22:00 and loses the choice.
  // The label "Next Monday" appears only when tomorrow is itself a Monday. On Monday 23 March the
  // choice is 30 March under the plain label, since tomorrow is a Tuesday.
  const std::vector<Case> cases = {
      // Thursday evening: Later while it stays at 21 h or before.
      {berlin(2026, 3, 19, 18, 59),
       {{"Later today", berlin(2026, 3, 19, 21, 59)},
        {"Tomorrow 9:00", berlin(2026, 3, 20, 9, 0)},
        {"Monday 9:00", berlin(2026, 3, 23, 9, 0)}}},
      {berlin(2026, 3, 19, 19, 0),
       {{"Tomorrow 9:00", berlin(2026, 3, 20, 9, 0)}, {"Monday 9:00", berlin(2026, 3, 23, 9, 0)}}},
      {berlin(2026, 3, 19, 22, 30),
       {{"Tomorrow 9:00", berlin(2026, 3, 20, 9, 0)}, {"Monday 9:00", berlin(2026, 3, 23, 9, 0)}}},
      // Sunday: tomorrow is Monday, so the Monday choice is the one after.
      {berlin(2026, 3, 22, 10, 0),
       {{"Later today", berlin(2026, 3, 22, 13, 0)},
        {"Tomorrow 9:00", berlin(2026, 3, 23, 9, 0)},
        {"Next Monday 9:00", berlin(2026, 3, 30, 9, 0)}}},
      {berlin(2026, 3, 21, 20, 0),
       {{"Tomorrow 9:00", berlin(2026, 3, 22, 9, 0)}, {"Monday 9:00", berlin(2026, 3, 23, 9, 0)}}},
      {berlin(2026, 3, 23, 21, 0),
       {{"Tomorrow 9:00", berlin(2026, 3, 24, 9, 0)}, {"Monday 9:00", berlin(2026, 3, 30, 9, 0)}}},
      // The week the clocks go forward (Sunday 29 March, 2:00 becomes 3:00).
      {berlin(2026, 3, 28, 22, 0),
       {{"Tomorrow 9:00", berlin(2026, 3, 29, 9, 0)}, {"Monday 9:00", berlin(2026, 3, 30, 9, 0)}}},
      // Later counts real hours across the change: 1:00 + 3 h is 5:00 summer time.
      {berlin(2026, 3, 29, 1, 0),
       {{"Later today", berlin(2026, 3, 29, 5, 0)},
        {"Tomorrow 9:00", berlin(2026, 3, 30, 9, 0)},
        {"Next Monday 9:00", berlin(2026, 4, 6, 9, 0)}}},
  };
  for (const auto& c : cases) {
    // The order matters: makeEnv(true) freezes the environment at clock.now(), so the clock has to
    // be set before it. The reset destroys the old environment before the next one is built over
    // the same store.
    clock.set(c.at);
    env.reset();
    AppEnvironment& app = makeEnv(true);
    std::vector<std::pair<QString, Date>> got;
    for (const auto& o : app.snoozeOptions()) got.emplace_back(o.label, o.date);
    // Comparing whole vectors checks the order of the choices and that none is added. The message
    // names the day and time of the failing row.
    EXPECT_EQ(got, c.expected) << Fmt::fullDay(c.at).toStdString() << " "
                               << Fmt::time(c.at).toStdString();
  }
}

TEST_F(TriageActionsTest, DoneInMailArchivesAndSelectsTheNeighbour) {
  AppEnvironment& app = threeInMail();
  app.select("c3", true);
  app.done();
  // The selection moved before anything was stored; the last row gives the one before it.
  EXPECT_EQ(selected(), "c2");
  EXPECT_TRUE(app.ui()->conversationOpen());
  // Read before settle(), because the toast's life counts from this moment: it must expire at
  // madeAt plus six seconds.
  const Date madeAt = clock.now();
  settle();
  EXPECT_TRUE(store.get<Conversation>("c3")->archived);
  EXPECT_EQ(toast(), "Archived");
  const auto& shown = app.ui()->transientToast();
  // The id links the toast to the activity entry that its undo would take back.
  ASSERT_TRUE(shown->activityId);
  EXPECT_EQ(shown->expires, addSeconds(madeAt, 6));

  app.select("c1", false);
  app.done();
  settle();
  app.select("c2", true);
  app.done();  // the only row left
  // The helper gives "-" for no selection, and toast() does the same for no toast. With no
  // neighbour left, the open conversation closes too.
  EXPECT_EQ(selected(), "-");
  EXPECT_FALSE(app.ui()->conversationOpen());
  settle();
  EXPECT_TRUE(app.conversations().empty());
}

TEST_F(TriageActionsTest, DoneOnTodayRows) {
  account("acc");
  store.save(conversation("c1", ConversationState::needsYou, addSeconds(start(), -60)));
  store.save(todayItem("t1", addSeconds(start(), -120)));
  // There is no environment yet, so this only runs the store's notification. makeEnv() then starts
  // over the rows already saved.
  deliver();
  AppEnvironment& app = makeEnv();
  UIState& ui = *app.ui();
  // The prefix tells the kind of row: "t:" is a TodayItem, which done() resolves, and "c:" is a
  // conversation, which it archives.
  ui.setTodaySelection(std::string("t:t1"));
  app.done();
  EXPECT_EQ(ui.todaySelection(), std::string("c:c1"));  // the row before the last
  settle();
  EXPECT_TRUE(store.get<TodayItem>("t1")->resolved);
  EXPECT_EQ(toast(), "Done");
  EXPECT_TRUE(ui.transientToast()->activityId);

  app.done();  // a "c:" row archives its conversation; no row is left to select
  EXPECT_EQ(ui.todaySelection(), std::nullopt);
  settle();
  EXPECT_TRUE(store.get<Conversation>("c1")->archived);
  EXPECT_EQ(toast(), "Archived");
}

TEST_F(TriageActionsTest, NothingToActOnInCalendar) {
  AppEnvironment& app = threeInMail();
  // The mail selection survives the change of place, so the commands below must decide by place
  // and not merely by whether something is selected.
  app.select("c1", true);
  app.ui()->setPlace(Place::calendar);
  // Opened so that the check below means something: the panel has to be closed after the commands
  // even though nothing was snoozed.
  app.ui()->setSnoozeOpen(true);
  app.done();
  app.notMine();
  app.moveToYourTurn();
  app.snooze(berlin(2026, 3, 30, 9, 0));
  EXPECT_FALSE(app.ui()->snoozeOpen());
  settle();
  EXPECT_EQ(toast(), "-");
  EXPECT_EQ(store.get<Conversation>("c1")->state, ConversationState::needsYou);
  EXPECT_FALSE(store.get<Conversation>("c1")->snoozedUntil);
}

TEST_F(TriageActionsTest, SnoozeFromTodayKeepsTheRowAndSaysWhen) {
  AppEnvironment& app = threeInMail();
  app.ui()->setPlace(Place::today);
  app.ui()->setTodaySelection(std::string("c:c2"));
  // The fixture's clock starts on Saturday 28 March, so 30 March is named by its weekday in the
  // toast.
  app.snooze(berlin(2026, 3, 30, 17, 45));
  EXPECT_EQ(app.ui()->todaySelection(), std::string("c:c2"));
  settle();
  EXPECT_EQ(toast(), "Later, on Monday at 17:45");
  EXPECT_TRUE(store.get<Conversation>("c2")->snoozedUntil);
}

TEST_F(TriageActionsTest, NotMineLeavesTheListOnlyWhenTheFilterHidesIt) {
  struct Case {
    MailFilter filter;
    ConversationState state;
    std::string expected;
  };
  // Setting c1 aside takes it out of the needsYou and waiting lists, so the selection moves on to
  // c2. The fyi and everything lists still show it, so c1 stays selected.
  const std::vector<Case> cases = {
      {MailFilter::needsYou, ConversationState::needsYou, "c2"},
      {MailFilter::waiting, ConversationState::waiting, "c2"},
      {MailFilter::fyi, ConversationState::fyi, "c1"},
      {MailFilter::everything, ConversationState::needsYou, "c1"},
  };
  for (const auto& [filter, state, expected] : cases) {
    // The environment goes before the store under it is emptied, so neither the old selection nor
    // the old rows reach the next case.
    env.reset();
    store.eraseAll();
    AppEnvironment& app = threeInMail(filter, state);
    app.select("c1", false);
    app.notMine();
    EXPECT_EQ(selected(), expected) << enumText(filter);
    settle();
  }
}

TEST_F(TriageActionsTest, SenderRuleDecidesTheLongToast) {
  // With the everything filter a set-aside row stays in the list. That keeps c2 selected for the
  // moveToYourTurn() calls further down.
  AppEnvironment& app = threeInMail(MailFilter::everything);
  // Two conversations from one sender: the second set-aside makes the rule take effect.
  for (const char* id : {"c1", "c2"}) {
    // This is a copy, so the new sender counts only once it is saved, and the environment sees it
    // only after deliver().
    auto c = *store.get<Conversation>(id);
    c.participants.front() = Person("News", "news@example.net");
    store.save(c);
  }
  deliver();
  app.select("c1", false);
  app.notMine();
  settle();
  EXPECT_EQ(toast(), "Set aside");
  app.select("c2", false);
  app.notMine();
  settle();
  EXPECT_EQ(toast(), "Set aside. Mail from news@example.net is set aside from now on");

  // Back to Your turn: the sender is no longer set aside.
  app.moveToYourTurn();
  settle();
  EXPECT_EQ(toast(), "Moved to Your turn. Mail from news@example.net is no longer set aside");
  EXPECT_TRUE(app.ui()->transientToast()->activityId);

  // Already Your turn: no call, no toast, the selection stays.
  app.ui()->setTransientToast(std::nullopt);
  app.moveToYourTurn();
  settle();
  EXPECT_EQ(toast(), "-");
  EXPECT_EQ(selected(), "c2");
}

TEST_F(TriageActionsTest, AToastOnlyUndoesAnEntryAmongTheTenNewest) {
  AppEnvironment& app = threeInMail();
  app.setState(ConversationState::waiting, "c1");
  settle();
  // Puts the noise entries clearly after the change to c1. Ten of them push that change to
  // eleventh place, one beyond what showUndoToast() looks through, so the toast gets no id. The
  // later setState() makes a fresh entry that is found again.
  clock.advance(1);
  for (int i = 0; i < 10; ++i)
    app.workspace().recordActivity(Actor::user(), ActivityKind::change, "noise");
  app.showUndoToast("Archived", "conversation:c1");
  EXPECT_FALSE(app.ui()->transientToast()->activityId);
  app.setState(ConversationState::fyi, "c1");
  settle();
  app.showUndoToast("Archived", "conversation:c1");
  EXPECT_TRUE(app.ui()->transientToast()->activityId);
}

TEST_F(TriageActionsTest, FailuresBecomeAPlainToastAndALogLine) {
  AppEnvironment& app = threeInMail();
  LogCapture log;
  app.setState(ConversationState::fyi, "gone");
  app.markUnread("gone");
  const Date madeAt = clock.now();
  settle();
  EXPECT_EQ(toast(), "That item is gone.");
  EXPECT_FALSE(app.ui()->transientToast()->activityId);
  // A failure toast lasts four seconds, not the six of an undoable one. It shows only the plain
  // sentence, while the log keeps the error's own text with the id.
  EXPECT_EQ(app.ui()->transientToast()->expires, addSeconds(madeAt, 4));
  EXPECT_TRUE(log.contains("Action failed: Not found: conversation gone"));
}

// Sends a reply in c1 by the owner: the outbox item waits in its undo window.
OutboxItem sendOne(AppEnvironment& app) {
  // The draft is stored first because send() takes its id, not the draft itself.
  const Draft draft = app.workspace().saveDraft(
      Draft("d1", std::string("c1"), "acc", {Person("O", "other@example.net")}, {}, "Re", "Hi", {},
            Actor::user()),
      Actor::user());
  const auto result = app.workspace().send(draft.id, Actor::user());
  (void)result;
  // The callers start with an empty outbox, so the front item is the message just sent. It is
  // returned by value, so later status changes in the store do not reach it.
  return app.workspace().pendingOutbox().front();
}

TEST_F(TriageActionsTest, UndoTakesBackTheWaitingMessageBeforeTheToast) {
  AppEnvironment& app = threeInMail();
  app.setState(ConversationState::fyi, "c2");
  settle();
  app.showUndoToast("Moved", "conversation:c2");
  const OutboxItem waiting = sendOne(app);
  deliver();
  // The environment learns of the queued message through deliver(). Without it the first
  // undoLast() would have no message to prefer over the toast.
  ASSERT_TRUE(app.waitingOutbox());

  app.undoLast();  // the message first; the toast stays
  settle();
  EXPECT_EQ(store.get<OutboxItem>(waiting.id)->status, OutboxStatus::cancelled);
  EXPECT_EQ(toast(), "Moved");

  app.undoLast();  // then the toast's change, and the toast goes at once
  EXPECT_EQ(toast(), "-");
  settle();
  EXPECT_EQ(store.get<Conversation>("c2")->state, ConversationState::needsYou);

  app.setState(ConversationState::waiting, "c3");
  settle();
  // setState() raises no toast of its own, which is why the cases call showUndoToast() when they
  // need one. Here undo falls back to the newest entry.
  app.undoLast();  // no toast: the newest undoable entry
  settle();
  EXPECT_EQ(store.get<Conversation>("c3")->state, ConversationState::needsYou);
}

TEST_F(TriageActionsTest, UndoSendOfAMessageThatLeftSaysSo) {
  AppEnvironment& app = threeInMail();
  OutboxItem item = sendOne(app);
  deliver();
  // Its cancel entry is undone already, and the message went out meanwhile.
  for (auto entry : store.all<ActivityEntry>())
    if (entry.undo && entry.undo->as<UndoPayload::CancelOutbox>()) {
      // The loop variable is a copy, so the mark has to be saved. Entries with another kind of
      // undo are passed over.
      entry.undone = true;
      store.save(entry);
    }
  item.status = OutboxStatus::sent;
  store.save(item);
  deliver();
  app.undoSend(item);
  EXPECT_EQ(toast(), "The message already left.");

  // A failed one is still taken back directly.
  item.status = OutboxStatus::failed;
  store.save(item);
  // The earlier sentence would otherwise still be there and hide whether this call raised a toast.
  // The cancel works although the activity entry is already marked undone.
  app.ui()->setTransientToast(std::nullopt);
  app.undoSend(item);
  EXPECT_EQ(toast(), "-");
  EXPECT_EQ(store.get<OutboxItem>(item.id)->status, OutboxStatus::cancelled);
}

TEST_F(TriageActionsTest, UndoWhileTypingUndoesTheTyping) {
  AppEnvironment& app = threeInMail();
  app.setState(ConversationState::fyi, "c2");
  settle();
  app.showUndoToast("Moved", "conversation:c2");

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nTextInput { width: 200; height: 20 }", QUrl());
  // create() hands the object to the caller. Being declared after the engine, it is destroyed
  // before it.
  std::unique_ptr<QObject> object(component.create());
  auto* input = qobject_cast<QQuickItem*>(object.get());
  ASSERT_TRUE(input);
  QQuickWindow window;
  // This sets only the visual parent, so the window does not own the input and the unique_ptr
  // remains its sole owner.
  input->setParentItem(window.contentItem());
  window.show();
  window.requestActivate();
  input->forceActiveFocus();
  QCoreApplication::processEvents();
  // Undo goes to the text only while the input has the focus, which needs a shown, active window
  // and processed events. Without this check a missing focus would look like a failure of
  // undoLast().
  ASSERT_EQ(QGuiApplication::focusObject(), input);
  // Typed through the input's own insert() so that the text has an undo step for undoLast() to
  // take back.
  QMetaObject::invokeMethod(input, "insert", Q_ARG(int, 0), Q_ARG(QString, "typed"));
  ASSERT_EQ(input->property("text").toString(), "typed");

  app.undoLast();
  EXPECT_EQ(input->property("text").toString(), "");
  EXPECT_EQ(toast(), "Moved");  // the change stays, and so does its toast
  settle();
  EXPECT_EQ(store.get<Conversation>("c2")->state, ConversationState::fyi);
}

}  // namespace
}  // namespace norl
