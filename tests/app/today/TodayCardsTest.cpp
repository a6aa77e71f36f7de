#include <gtest/gtest.h>

#include <QSignalSpy>

#include <vector>

#include "app/state/today/TodayState.h"
#include "app/support/AppFixture.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

class TodayCardsTest : public AppFixture {};

// The Your-turn card reads its rows when it is told they changed. A store change made behind the
// screen (an agent, a sync) must tell it only once the rows are rebuilt; told earlier, the card
// kept the rows of before the change until the owner left Today.
TEST_F(TodayCardsTest, RowsFollowAStoreChangeMadeBehindTheScreen) {
  store.save(account("acc"));
  store.save(conversation("c1", ConversationState::needsYou, addSeconds(start(), -600)));
  store.save(conversation("c2", ConversationState::needsYou, addSeconds(start(), -300)));
  makeEnv();
  TodayState today;
  today.setEnv(env.get());
  ASSERT_EQ(today.rows().size(), 2);

  std::vector<qsizetype> seen;
  QObject::connect(&today, &TodayState::rowsChanged, [&] { seen.push_back(today.rows().size()); });
  store.update<Conversation>("c1", [](Conversation& c) { c.state = ConversationState::fyi; });
  deliver();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1) << "the card was last told while it still held the moved row";
  EXPECT_EQ(today.rowCount(), 1);

  // New rows arrive the same way.
  seen.clear();
  store.save(conversation("c3", ConversationState::needsYou, addSeconds(start(), -60)));
  deliver();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2);
}

// Hidden while another place shows, the card is told nothing; shown again, it is told once and
// holds the rows of now, those that came and went meanwhile included.
TEST_F(TodayCardsTest, AHiddenCardIsToldOnceWhenItShowsAgain) {
  store.save(account("acc"));
  store.save(conversation("c1", ConversationState::needsYou, addSeconds(start(), -600)));
  store.save(conversation("c2", ConversationState::needsYou, addSeconds(start(), -300)));
  makeEnv();
  TodayState today;
  today.setEnv(env.get());
  ASSERT_EQ(today.rowCount(), 2);
  QSignalSpy rows(&today, &TodayState::rowsChanged);
  QSignalSpy day(&today, &TodayState::dayChanged);

  today.setLive(false);
  store.update<Conversation>("c1", [](Conversation& c) { c.state = ConversationState::done; });
  deliver();
  store.save(conversation("c3", ConversationState::needsYou, addSeconds(start(), -60)));
  deliver();
  EXPECT_EQ(rows.size(), 0) << "a hidden card was told of its rows";
  EXPECT_EQ(day.size(), 0) << "a hidden card was told of its day";

  today.setLive(true);
  EXPECT_EQ(rows.size(), 1);
  EXPECT_EQ(day.size(), 1);
  EXPECT_EQ(today.rowCount(), 2);
  EXPECT_EQ(today.shownRows()->rowCount(), 2);

  // Shown with nothing new: nothing to tell.
  today.setLive(false);
  today.setLive(true);
  EXPECT_EQ(rows.size(), 1);
}

// A reload announces each kind it read, one signal each. The card is told of its rows and of its
// day once, after the last, when the rows are rebuilt; changes outside a reload are told at once.
TEST_F(TodayCardsTest, ToldOncePerReload) {
  store.save(account("acc"));
  store.save(conversation("c1", ConversationState::needsYou, addSeconds(start(), -600)));
  makeEnv();
  TodayState today;
  today.setEnv(env.get());
  QSignalSpy rows(&today, &TodayState::rowsChanged);
  QSignalSpy day(&today, &TodayState::dayChanged);
  std::vector<qsizetype> seen;
  QObject::connect(&today, &TodayState::rowsChanged, [&] { seen.push_back(today.rows().size()); });

  store.save(conversation("c2", ConversationState::needsYou, addSeconds(start(), -300)));
  env->reload();  // every kind
  EXPECT_EQ(rows.size(), 1);
  EXPECT_EQ(day.size(), 1);
  EXPECT_EQ(seen, std::vector<qsizetype>{2});

  env->ui()->setTodayExpanded(true);
  EXPECT_EQ(rows.size(), 2);
  const qsizetype days = day.size();
  clock.advance(60);
  env->tick();
  EXPECT_EQ(day.size(), days + 1);
}

}  // namespace
}  // namespace norl
