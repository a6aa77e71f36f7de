#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norl
