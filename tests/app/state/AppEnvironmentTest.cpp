#include <gtest/gtest.h>

#include <unicode/calendar.h>

#include <QSignalSpy>

#include "app/support/AppFixture.h"
#include "app/support/Spies.h"
#include "core/demo/DemoData.h"
#include "core/models/CalendarInfo.h"
#include "core/models/RoutineState.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

using Kinds = std::set<std::string>;
using Fired = std::map<std::string, int>;

class AppEnvironmentTest : public AppFixture {};

TEST_F(AppEnvironmentTest, LoadsTheSampleWorkspaceAndFollowsStoreChanges) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  DemoData::seed(store, clock.now(), *calendar, clock);
  deliver();
  AppEnvironment& app = makeEnv();
  EXPECT_FALSE(app.ui()->firstRunActive());
  EXPECT_FALSE(app.conversations().empty());
  EXPECT_FALSE(app.agents().empty());
  EXPECT_EQ(app.ui()->calendarAnchor(), clock.now());
  EXPECT_FALSE(app.instructionsText().isEmpty());
  for (const auto& c : app.conversations()) EXPECT_TRUE(c.isVisibleInInbox(clock.now()));
  for (size_t i = 1; i < app.allAccounts().size(); ++i)
    EXPECT_LE(app.allAccounts()[i - 1].createdAt, app.allAccounts()[i].createdAt);

  // A change saved by anyone arrives through the main queue, as the one kind that changed.
  Spies spies(&app);
  Conversation fresh = conversation("fresh", ConversationState::needsYou, clock.now(),
                                    std::string(DemoData::workAccountId));
  store.save(fresh);
  EXPECT_TRUE(spies.fired().empty());
  deliver();
  EXPECT_EQ(spies.fired().count("conversationsChanged"), 1u);
  EXPECT_EQ(spies.fired().count("accountsChanged"), 0u);
  EXPECT_EQ(app.conversations().front().id, "fresh");
}

TEST_F(AppEnvironmentTest, KindsNameWhatIsReadAgain) {
  AppEnvironment& app = makeEnv();
  Spies spies(&app);
  const auto fired = [&](const Kinds& kinds) {
    spies.clear();
    badge.calls.clear();
    app.reload(kinds);
    EXPECT_EQ(badge.calls.size(), 1u) << "the badge is refreshed on every reload";
    return spies.fired();
  };
  const int messages = app.messagesRevision(), events = app.eventsRevision();
  // The command bar's rows, the next meeting and the routine line follow their inputs too.
  EXPECT_EQ(
      fired({"message"}),
      (Fired{{"messagesRevisionChanged", 1}, {"derivedChanged", 1}, {"commandRowsChanged", 1}}));
  EXPECT_EQ(app.messagesRevision(), messages + 1);
  EXPECT_EQ(fired({"calendar"}), (Fired{{"calendarsChanged", 1},
                                        {"eventsRevisionChanged", 1},
                                        {"derivedChanged", 1},
                                        {"commandRowsChanged", 1},
                                        {"nextEventChanged", 1}}));
  EXPECT_EQ(fired({"event"}), (Fired{{"eventsRevisionChanged", 1},
                                     {"derivedChanged", 1},
                                     {"commandRowsChanged", 1},
                                     {"nextEventChanged", 1}}));
  EXPECT_EQ(app.eventsRevision(), events + 2);
  EXPECT_EQ(fired({}), Fired{});
  // Replaced lists notify every time; the comparable fields only when they change.
  EXPECT_EQ(fired({"agent", "routine_state", "sender_rule"}),
            (Fired{{"agentsChanged", 1}, {"derivedChanged", 1}}));
  RoutineState paused;
  paused.pause = RoutinePause::limit;
  store.save(paused);
  EXPECT_EQ(fired({"routine_state"}),
            (Fired{{"routineStateChanged", 1}, {"derivedChanged", 1}, {"routinePauseChanged", 1}}));
}

TEST_F(AppEnvironmentTest, LoadsOnlyVisibleConversationsAndTheNewestDraft) {
  account("acc");
  Conversation past = conversation("past-snooze", ConversationState::needsYou, start());
  past.snoozedUntil = addSeconds(start(), -60);
  Conversation future = conversation("future-snooze", ConversationState::needsYou, start());
  future.snoozedUntil = addSeconds(start(), 3600);
  Conversation archived = conversation("archived", ConversationState::done, start());
  archived.archived = true;
  Conversation trashed = conversation("trashed", ConversationState::fyi, start());
  trashed.trashed = true;
  store.saveAll(std::vector<Conversation>{past, future, archived, trashed});
  Draft older("d1", std::string("past-snooze"), "acc", {}, {}, "s", "older", {}, Actor::user(),
              clock);
  clock.advance(5);
  Draft newer("d2", std::string("past-snooze"), "acc", {}, {}, "s", "newer", {}, Actor::user(),
              clock);
  store.saveAll(std::vector<Draft>{older, newer});
  deliver();

  AppEnvironment& app = makeEnv();
  ASSERT_EQ(app.conversations().size(), 1u);
  EXPECT_EQ(app.conversations()[0].id, "past-snooze");
  EXPECT_EQ(app.draftsByConversation().at("past-snooze").body, "newer");
}

TEST_F(AppEnvironmentTest, BadgeCountsYourTurnAndUntimedTodayItems) {
  account("acc");
  for (int i = 0; i < 3; ++i)
    store.save(conversation("n" + std::to_string(i), ConversationState::needsYou, start()));
  store.save(conversation("w", ConversationState::waiting, start()));
  store.save(todayItem("t1", start()));
  store.save(todayItem("t2", start()));
  store.save(todayItem("timed", start(), addSeconds(start(), 3600)));
  deliver();

  AppEnvironment& app = makeEnv();
  EXPECT_EQ(badge.calls.back(), 5);
  EXPECT_EQ(app.timelineItems().size(), 1u);
  EXPECT_EQ(app.todayItems().size(), 2u);

  store.updateSettings([](AppSettings& s) { s.dockBadge = false; });
  deliver();
  EXPECT_EQ(badge.calls.back(), std::nullopt);

  store.updateSettings([](AppSettings& s) { s.dockBadge = true; });
  store.remove<TodayItem>("t1");
  store.remove<TodayItem>("t2");
  for (int i = 0; i < 3; ++i) store.remove<Conversation>("n" + std::to_string(i));
  deliver();
  EXPECT_EQ(badge.calls.back(), std::nullopt);
}

TEST_F(AppEnvironmentTest, ClockMovesEverySecondOnlyWhileSomethingIsLive) {
  AppEnvironment& app = makeEnv();
  QSignalSpy nowSpy(&app, &AppEnvironment::nowChanged);
  const Date created = app.now();
  for (int i = 0; i < 19; ++i) {
    clock.advance(1);
    app.tick();
  }
  EXPECT_EQ(app.now(), created);
  clock.advance(1);
  app.tick();  // 20 s since the last slow tick
  EXPECT_EQ(app.now(), clock.now());
  EXPECT_EQ(nowSpy.count(), 1);

  // A toast makes the present move on every tick; it goes on the tick its expiry equals.
  app.ui()->setTransientToast(
      TransientToast::make(QStringLiteral("Moved."), std::nullopt, addSeconds(clock.now(), 2)));
  clock.advance(1);
  app.tick();
  EXPECT_EQ(app.now(), clock.now());
  EXPECT_TRUE(app.ui()->transientToast());
  clock.advance(1);
  app.tick();
  EXPECT_FALSE(app.ui()->transientToast());
  EXPECT_EQ(nowSpy.count(), 3);
}

TEST_F(AppEnvironmentTest, FirstRunOnlyWithoutMailAccountsBeforeOnboarding) {
  account("local", AccountKind::local);
  deliver();
  EXPECT_TRUE(makeEnv().ui()->firstRunActive());
  EXPECT_TRUE(env->accounts().empty());
  EXPECT_EQ(env->allAccounts().size(), 1u);
  account("g", AccountKind::google);
  deliver();
  EXPECT_FALSE(makeEnv().ui()->firstRunActive());
}

TEST_F(AppEnvironmentTest, ServicesChangesRaiseTheRevision) {
  AppEnvironment& app = makeEnv();
  services.post();
  services.post();
  deliver();
  EXPECT_EQ(app.servicesRevision(), 2);
}

TEST_F(AppEnvironmentTest, SnapshotRunFollowsNothingAndKeepsItsPresent) {
  account("acc");
  deliver();
  AppEnvironment& app = makeEnv(/*snapshot=*/true);
  const Date frozen = app.present();
  EXPECT_TRUE(badge.calls.empty());
  store.save(conversation("late", ConversationState::needsYou, start()));
  services.post();
  clock.advance(3600);
  deliver();
  EXPECT_TRUE(app.conversations().empty());
  EXPECT_EQ(app.servicesRevision(), 0);
  EXPECT_EQ(app.present(), frozen);
  EXPECT_EQ(app.timeLabel(UIState::toDateTime(addSeconds(frozen, -3600))), QStringLiteral("9:00"));
  app.reload({{"conversation"}});
  EXPECT_EQ(app.conversations().size(), 1u);
}

}  // namespace
}  // namespace norl
