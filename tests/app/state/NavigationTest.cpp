#include <gtest/gtest.h>

#include "app/support/AppFixture.h"
#include "core/sync/RoutineRunning.h"

namespace norl {
namespace {

class CountingRoutine : public RoutineRunning {
 public:
  int looked = 0;
  AssistantStatus status(AgentClient) override { return AssistantStatus::ready; }
  void refreshStatus() override {}
  void signIn(AgentClient) override {}
  void turnOn(AgentClient, AgentLevel) override {}
  void turnOff() override {}
  void ownerLooked() override { ++looked; }
  [[nodiscard]] bool isRunning() const override { return true; }
  void resume() override {}
};

class NavigationTest : public AppFixture {
 protected:
  Date at(int hour) { return berlin(2026, 3, 28, hour, 0); }
  // Three Your-turn conversations, newest first: c1, c2, c3.
  AppEnvironment& threeInMail() {
    account("acc");
    account("b", AccountKind::google, "", 5);
    for (int i = 1; i <= 3; ++i)
      store.save(conversation("c" + std::to_string(i), ConversationState::needsYou, at(12 - i)));
    deliver();
    AppEnvironment& app = makeEnv();
    app.ui()->setPlace(Place::mail);
    return app;
  }
  [[nodiscard]] std::string selected() const {
    return env->ui()->selectedConversationId().value_or("-");
  }
};

TEST_F(NavigationTest, EscapeClosesOneLayerAtATime) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  ui.setCommandBarOpen(true);
  ui.setSnoozeOpen(true);
  app.escape();
  EXPECT_FALSE(ui.commandBarOpen());
  EXPECT_TRUE(ui.snoozeOpen());
  app.escape();
  EXPECT_FALSE(ui.snoozeOpen());

  app.select("c1", true);
  ui.setComposer(ComposerMode::reply);
  ui.setEditingDraft(true);
  app.escape();
  EXPECT_FALSE(ui.editingDraft());
  EXPECT_EQ(ui.composer(), ComposerMode::reply);
  app.escape();
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
  EXPECT_TRUE(ui.conversationOpen());
  app.escape();
  EXPECT_FALSE(ui.conversationOpen());
  EXPECT_EQ(selected(), "c1");
  app.escape();
  EXPECT_EQ(selected(), "c1");

  ui.setPlace(Place::today);
  ui.setTodaySelection(std::string("c:c1"));
  app.escape();
  EXPECT_EQ(ui.todaySelection(), std::string("c:c1"));
}

TEST_F(NavigationTest, EscapeWhileEditingLeavesPanelsAlone) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  ui.setSnoozeOpen(true);
  EXPECT_FALSE(app.escapeWhileEditing());
  EXPECT_TRUE(ui.snoozeOpen());
  ui.setComposer(ComposerMode::reply);
  EXPECT_TRUE(app.escapeWhileEditing());
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
  EXPECT_TRUE(ui.snoozeOpen());
}

TEST_F(NavigationTest, MoveSelectionClampsWithoutWrapping) {
  AppEnvironment& app = threeInMail();
  struct Row {
    const char* name;
    const char* from;  // "-" for no selection
    int delta;
    const char* to;
  };
  const Row rows[] = {
      {"down from none", "-", 1, "c1"},     {"up from none", "-", -1, "c3"},
      {"two down from none", "-", 2, "c2"}, {"down on the last", "c3", 1, "c3"},
      {"up on the first", "c1", -1, "c1"},  {"far down", "c1", 9, "c3"},
      {"zero from none", "-", 0, "c3"},     {"unknown selection", "zz", 1, "c1"},
  };
  for (const auto& row : rows) {
    app.ui()->setSelectedConversationId(
        std::string(row.from) == "-" ? std::nullopt : std::optional<std::string>(row.from));
    app.moveSelection(row.delta);
    EXPECT_EQ(selected(), row.to) << row.name;
  }
  EXPECT_FALSE(app.ui()->conversationOpen());
  EXPECT_TRUE(store.get<Conversation>("c1")->unread);  // selecting alone opens nothing

  // With a conversation open, stepping opens the neighbour and marks it opened.
  app.select("c1", true);
  app.moveSelection(1);
  app.waitForWorkers();
  EXPECT_EQ(selected(), "c2");
  EXPECT_TRUE(app.ui()->conversationOpen());
  EXPECT_FALSE(store.get<Conversation>("c2")->unread);
}

TEST_F(NavigationTest, SelectingAnotherConversationClearsWhatWasTyped) {
  AppEnvironment& app = threeInMail();
  app.select("c1", false);
  app.ui()->setReplyText(QStringLiteral("Thanks,"));
  app.ui()->setComposer(ComposerMode::reply);
  app.select("c1", true);
  EXPECT_EQ(app.ui()->replyText(), QStringLiteral("Thanks,"));
  app.select("c2", false);
  EXPECT_TRUE(app.ui()->replyText().isEmpty());
  EXPECT_EQ(app.ui()->composer(), ComposerMode::resting);
  EXPECT_TRUE(app.ui()->conversationOpen());  // open false leaves it as it was
  EXPECT_EQ(app.nextConversation("c3"), std::string("c2"));
  EXPECT_EQ(app.nextConversation("c1"), std::string("c2"));
}

TEST_F(NavigationTest, TodayFoldsAfterFiveRows) {
  account("acc");
  for (int i = 1; i <= 7; ++i)
    store.save(todayItem("i" + std::to_string(i), at(12 - i), std::nullopt,
                         i == 1 ? std::optional<std::string>("https://x.test/1") : std::nullopt));
  deliver();
  AppEnvironment& app = makeEnv();
  EXPECT_EQ(app.visibleTodayRows().size(), 5u);
  EXPECT_EQ(app.visibleTodayCount(), 5);
  app.ui()->setTodaySelection(std::string("t:i7"));  // hidden by the fold: no selection
  app.moveSelection(1);
  EXPECT_EQ(app.ui()->todaySelection(), std::string("t:i1"));
  app.ui()->setTodayExpanded(true);
  EXPECT_EQ(app.visibleTodayRows().size(), 7u);
  EXPECT_EQ(app.nextTodaySelection("t:i7"), std::string("t:i6"));

  // Return with nothing selected opens the first row: its link, through the opener.
  app.ui()->setTodaySelection(std::nullopt);
  app.openSelection();
  ASSERT_EQ(opener.launched.size(), 1u);
  app.ui()->setTodaySelection(std::string("t:i2"));  // no link: nothing happens
  app.openSelection();
  EXPECT_EQ(opener.launched.size(), 1u);
}

TEST_F(NavigationTest, OpenConversationPicksItsFilterAndKeepsOnlyAFittingScope) {
  AppEnvironment& app = threeInMail();
  store.save(conversation("w", ConversationState::waiting, at(5)));
  store.save(conversation("d", ConversationState::done, at(5)));
  store.save(conversation("f", ConversationState::fyi, at(5), "b"));
  deliver();
  struct Row {
    const char* name;
    MailFilter filter;
    std::optional<std::string> scope;
    const char* open;
    MailFilter expectedFilter;
    std::optional<std::string> expectedScope;
  };
  const Row rows[] = {
      {"waiting from Your turn", MailFilter::needsYou, std::nullopt, "w", MailFilter::waiting,
       std::nullopt},
      {"done keeps the filter", MailFilter::waiting, std::nullopt, "d", MailFilter::waiting,
       std::nullopt},
      {"everything stays", MailFilter::everything, std::nullopt, "f", MailFilter::everything,
       std::nullopt},
      {"another account drops the scope", MailFilter::needsYou, "acc", "f", MailFilter::fyi,
       std::nullopt},
      {"its own account keeps it", MailFilter::fyi, "b", "f", MailFilter::fyi, "b"},
      {"not loaded drops the scope", MailFilter::fyi, "b", "nowhere", MailFilter::fyi,
       std::nullopt},
  };
  for (const auto& row : rows) {
    app.ui()->setPlace(Place::calendar);
    app.ui()->setCommandBarOpen(true);
    app.ui()->setMailFilter(row.filter);
    app.ui()->setAccountScope(row.scope);
    app.openConversation(row.open);
    EXPECT_EQ(app.ui()->place(), Place::mail) << row.name;
    EXPECT_FALSE(app.ui()->commandBarOpen()) << row.name;
    EXPECT_EQ(app.ui()->mailFilter(), row.expectedFilter) << row.name;
    EXPECT_EQ(app.ui()->accountScope(), row.expectedScope) << row.name;
    EXPECT_EQ(selected(), row.open) << row.name;
    EXPECT_TRUE(app.ui()->conversationOpen()) << row.name;
  }
  app.waitForWorkers();
}

TEST_F(NavigationTest, GoTellsTheRoutineOnlyForMailPlaces) {
  AppEnvironment& app = threeInMail();
  auto routine = std::make_shared<CountingRoutine>();
  app.setRoutine(routine);
  app.ui()->setSelectedEventId(std::string("e1"));
  app.go(Place::calendar);
  EXPECT_EQ(routine->looked, 0);
  EXPECT_FALSE(app.ui()->selectedEventId());
  app.go(Place::today);
  app.go(Place::mail);
  EXPECT_EQ(routine->looked, 2);
  app.openConversation("c1");
  EXPECT_EQ(routine->looked, 2);
  app.waitForWorkers();
}

TEST_F(NavigationTest, ShiftCalendarCountsCalendarDays) {
  AppEnvironment& app = makeEnv();
  UIState& ui = *app.ui();
  ui.setCalendarAnchor(berlin(2026, 3, 27, 9, 0));
  ui.setSelectedEventId(std::string("e"));
  app.shiftCalendar(1);  // week mode, across the clock change: same wall-clock time
  EXPECT_EQ(ui.calendarAnchor(), berlin(2026, 4, 3, 9, 0));
  EXPECT_FALSE(ui.selectedEventId());
  ui.setCalendarMode(CalendarMode::day);
  app.shiftCalendar(-2);
  EXPECT_EQ(ui.calendarAnchor(), berlin(2026, 4, 1, 9, 0));
  ui.setCalendarMode(CalendarMode::list);
  ui.setPlace(Place::calendar);
  app.moveSelection(-1);
  EXPECT_EQ(ui.calendarAnchor(), berlin(2026, 3, 25, 9, 0));
}

TEST_F(NavigationTest, SnapshotRunsMarkNothingOpened) {
  account("acc");
  store.save(conversation("c1", ConversationState::needsYou, at(9)));
  deliver();
  AppEnvironment& app = makeEnv(/*snapshot=*/true);
  app.openConversation("c1");
  app.waitForWorkers();
  EXPECT_TRUE(app.ui()->conversationOpen());
  EXPECT_TRUE(store.get<Conversation>("c1")->unread);
}

TEST_F(NavigationTest, ActionConversationFollowsThePlace) {
  AppEnvironment& app = threeInMail();
  app.select("c2", false);
  EXPECT_EQ(app.actionConversation()->id, "c2");
  app.ui()->setPlace(Place::today);
  app.ui()->setTodaySelection(std::string("c:c3"));
  EXPECT_EQ(app.actionConversation()->id, "c3");
  app.ui()->setTodaySelection(std::string("t:c3"));
  EXPECT_EQ(app.actionConversation(), std::nullopt);
  app.ui()->setPlace(Place::calendar);
  EXPECT_EQ(app.actionConversation(), std::nullopt);
}

}  // namespace
}  // namespace norl
