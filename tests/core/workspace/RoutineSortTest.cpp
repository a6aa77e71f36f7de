/*
 * Checks how a batch of sorting decisions made by a routine reaches the conversations, the
 * activity log and the today timeline. A test copies conversations out of the harness store, may
 * change the store behind those copies, and then passes both decisions and copies to applySort, so
 * a difference between copy and store stands for mail that changed in the meantime. Results are
 * read from the returned SortOutcome, from the store and from the activity entries. The last two
 * tests leave sorting aside and check the routine's change budget and the choice and order of one
 * day's timeline rows.
 */
#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <memory>

#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

class RoutineSortTest : public ::testing::Test {
 protected:
  RoutineSortTest() {
    h.addAccount("acc", "me@example.com");
    for (const char* id : {"c1", "c2", "c3"}) h.addConversation(id, "acc", id);
  }
  Workspace& ws() { return *h.workspace; }
  // Returns copies as of this call. A test that saves to the store afterwards makes the store
  // differ from what applySort is given.
  std::vector<Conversation> snapshot(std::initializer_list<const char*> ids) {
    std::vector<Conversation> out;
    for (const char* id : ids) out.push_back(h.conversation(id));
    return out;
  }
  SortOutcome apply(const std::vector<SortDecision>& decisions,
                    const std::vector<Conversation>& given) {
    return ws().applySort(decisions, given, started, routine);
  }

  WorkspaceHarness h;
  const Actor routine = Actor::routine(AgentClient::claudeCode);
  // Members are initialised in declaration order, so h must stay above this line. The batch starts
  // 30 seconds before h.now(), which lets the tests tell the batch start from the current time.
  const Date started = h.at(-30);
};

TEST_F(RoutineSortTest, SortsStampsAndRecordsOneUndoableEntry) {
  const auto given = snapshot({"c1", "c2", "c3"});
  // Which label survives depends on the state: needsYou keeps "Reply" and drops the kind
  // "ignored", while fyi keeps the kind "News" and drops the action "dropped".
  const auto out =
      apply({{"c1", ConversationState::needsYou, "Asked you", "Reply", "ignored"},
             {"c2", ConversationState::needsYou, "Your call", std::nullopt, std::nullopt},
             {"c3", ConversationState::fyi, "Newsletter", "dropped", "News"}},
            given);
  EXPECT_EQ(out.sorted, 3);
  EXPECT_EQ(out.moved, 0);
  EXPECT_EQ(out.yourTurn, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(out.changed.size(), 3u);

  const auto c1 = h.conversation("c1");
  EXPECT_EQ(c1.reason, "Asked you");
  EXPECT_EQ(c1.actionLabel, "Reply");
  EXPECT_FALSE(c1.kindLabel);
  EXPECT_EQ(c1.stateSetBy, routine);
  // sortedAt is the later of the last message and the batch start.
  EXPECT_EQ(c1.sortedAt, started);
  const auto c3 = h.conversation("c3");
  EXPECT_EQ(c3.state, ConversationState::fyi);
  EXPECT_FALSE(c3.actionLabel);
  EXPECT_EQ(c3.kindLabel, "News");

  const auto entries = h.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary, "Claude sorted 3 conversations: 2 your turn, 1 set aside");
  EXPECT_EQ(entries[0].count, 3);
  EXPECT_FALSE(entries[0].target);
  // One revert for each conversation, so undoing this single entry covers the whole batch.
  EXPECT_EQ(entries[0].undo->as<UndoPayload::Conversations>()->reverts.size(), 3u);
  // Sorting is local.
  EXPECT_TRUE(h.mail.at("acc")->calls().empty());
}

TEST_F(RoutineSortTest, LeavesTheOwnersMovesAndMailThatMovedOn) {
  // The owner's mark is saved before the snapshot, so copy and store agree on c1. What protects
  // its state is stateSetBy, not a mismatch.
  auto mine = h.conversation("c1");
  mine.stateSetBy = Actor::user();
  h.store.save(mine);
  const auto given = snapshot({"c1", "c2", "c3"});
  // Saved after the snapshot: the store now says 2 messages while the copy in given still says 1.
  // The decision was made without the new message, so c2 is neither changed nor stamped.
  auto grown = h.conversation("c2");
  grown.messageCount = 2;
  h.store.save(grown);
  h.store.remove<Conversation>("c3");

  const auto out = apply({{"c1", ConversationState::done, "", std::nullopt, std::nullopt},
                          {"c2", ConversationState::done, "", std::nullopt, std::nullopt},
                          {"c3", ConversationState::done, "", std::nullopt, std::nullopt}},
                         given);
  // c1 counts as sorted because it gets its stamp, even though its state stays as the owner left
  // it. Three decisions give sorted 1 and moved 1, so one of them is in neither count.
  EXPECT_EQ(out.sorted, 1);
  EXPECT_EQ(out.moved, 1);
  EXPECT_TRUE(out.changed.empty());
  EXPECT_EQ(h.conversation("c1").state, ConversationState::needsYou);
  EXPECT_TRUE(h.conversation("c1").sortedAt);
  EXPECT_FALSE(h.conversation("c2").sortedAt);
  // Nothing changed: no entry, but the stamp is saved.
  EXPECT_TRUE(h.entries().empty());
}

TEST_F(RoutineSortTest, ActionLabelOnlyForYourTurnAndEmptyReasonClears) {
  auto c = h.conversation("c1");
  c.reason = "Old reason";
  h.store.save(c);
  // Two decisions for one conversation: the first wins. Its empty reason clears "Old reason", and
  // "Reply" is dropped because the state is waiting, not needsYou.
  apply({{"c1", ConversationState::waiting, "", "Reply", std::nullopt},
         {"c1", ConversationState::needsYou, "second is ignored", "Reply", std::nullopt}},
        snapshot({"c1"}));
  c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::waiting);
  // Waiting counts from the batch start, not from h.now(), which is 30 seconds later.
  EXPECT_EQ(c.waitingSince, started);
  EXPECT_FALSE(c.actionLabel);
  EXPECT_FALSE(c.reason);
  EXPECT_EQ(h.entries().back().summary, "Claude sorted 1 conversation: 1 their turn");
}

TEST_F(RoutineSortTest, TimedDecisionFilesAsideAndKeepsOneTimelineRow) {
  // The TimedNote outweighs the state asked for: the conversation is filed as fyi and loses "Go",
  // and the timeline row carries the matter instead. The two times are the start and the end, one
  // hour and one and a half hours after the harness start.
  SortDecision timed{"c1",          ConversationState::needsYou,
                     "Dentist",     "Go",
                     "Appointment", TimedNote{"Dentist", h.at(3600), h.at(5400)}};
  auto out = apply({timed}, snapshot({"c1"}));
  auto c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::fyi);
  EXPECT_EQ(c.kindLabel, "Appointment");
  EXPECT_FALSE(c.actionLabel);
  ASSERT_EQ(out.timeline.size(), 1u);
  const auto& item = out.timeline[0];
  EXPECT_EQ(item.source, SourceKind::mail);
  EXPECT_EQ(item.externalId, "c1");
  EXPECT_EQ(item.title, "Dentist");
  EXPECT_EQ(item.detail, "until " + Workspace::clock(h.at(5400)));
  EXPECT_EQ(item.tone, "needs");
  EXPECT_EQ(item.at, h.at(3600));
  EXPECT_EQ(item.conversationId, "c1");
  EXPECT_EQ(item.addedBy, routine);
  ActivityEntry last;
  for (const auto& e : h.entries())
    if (e.target && e.target->starts_with("today:")) last = e;
  EXPECT_EQ(last.summary, "Claude put “Dentist” on today's timeline");
  EXPECT_EQ(last.target, "today:" + item.id);
  EXPECT_EQ(last.undo->as<UndoPayload::DeleteTodayItem>()->id, item.id);

  // A row without a time stays; the old timed row is replaced.
  TodayItem plain("plain", SourceKind::mail, "c1", "Plain", "", std::nullopt, "needs", std::nullopt,
                  h.now(), routine);
  // This row shares the source, external id and conversation with the timed one. Only the missing
  // time keeps it from being replaced.
  plain.conversationId = "c1";
  h.store.save(plain);
  timed.at = TimedNote{"Dentist moved", h.at(7200), std::nullopt};
  // Assigning to out replaces the rows that item refers to, so item must not be used from here on.
  out = apply({timed}, snapshot({"c1"}));
  const auto items = h.store.all<TodayItem>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(out.timeline[0].detail, "");
  EXPECT_TRUE(h.store.get<TodayItem>("plain"));
  EXPECT_TRUE(h.store.get<TodayItem>(out.timeline[0].id));
}

TEST_F(RoutineSortTest, RoutineRoomCountsOnlyTheRoutinesChanges) {
  h.addActivity(routine, ActivityKind::change, -100, 180);
  h.addActivity(Actor::agent("other", "Other"), ActivityKind::change, -100, 50);
  h.addActivity(routine, ActivityKind::read, -100, 50);
  // The budget is 200 changes: 200 - 180 = 20. The other agent's 50 changes and the routine's 50
  // reads do not count.
  EXPECT_EQ(ws().routineRoom(h.now()), 20);
  h.addActivity(routine, ActivityKind::change, -50, 50);
  // 180 + 50 = 230 is over the budget, and the room stops at 0 instead of going to -30.
  EXPECT_EQ(ws().routineRoom(h.now()), 0);
  // By now the changes are 3800 and 3750 seconds old, both more than an hour, so the full 200 is
  // back.
  EXPECT_EQ(ws().routineRoom(h.at(3700)), 200);
}

TEST_F(RoutineSortTest, TimelineItemsOfOneDayByTime) {
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone it is given, while getGMT returns a shared one. Hence
  // the clone.
  std::unique_ptr<icu::Calendar> utc(
      icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), status));
  ASSERT_TRUE(U_SUCCESS(status));
  // kStart is 08:00 UTC; the day runs from -8 h to +16 h.
  auto item = [&](const char* id, std::optional<double> at, bool resolved, double created) {
    TodayItem t(id, SourceKind::agent, id, id, "", std::nullopt, "needs", std::nullopt,
                h.at(created), Actor::user());
    if (at) t.at = h.at(*at);
    t.resolved = resolved;
    h.store.save(t);
  };
  item("late", 3600, false, 0);
  item("early", -3600, false, 0);
  item("same-a", 0, false, 1);
  item("same-b", 0, false, 2);  // newer: first among equal times
  item("done", 60, true, 0);
  item("no-time", std::nullopt, false, 0);
  // 16 hours after 08:00 is exactly the next midnight. The end of the day is exclusive, so this
  // row is left out, as are the resolved one and the one without a time.
  item("tomorrow", 16 * 3600, false, 0);
  std::vector<std::string> ids;
  for (const auto& t : ws().timelineItems(h.now(), *utc)) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "same-b", "same-a", "late"}));
}

}  // namespace
}  // namespace norl
