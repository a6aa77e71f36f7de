/*
 * Checks what agents and the owner can attach to a day, a conversation or an event: today items,
 * context chips, notes and briefs. Each change goes through the workspace with an actor, and the
 * tests then compare the stored record with the activity entry, its wording and its undo payload.
 * The actor matters throughout, since it decides whose name is stored, what is logged and what may
 * be overwritten. Each ws() call moves the clock on, so entries of separate calls are ordered by
 * time, while entries written by one call share an instant.
 */
#include <gtest/gtest.h>

#include "core/models/ContextChip.h"
#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

class TodayItemsTest : public ::testing::Test {
 protected:
  TodayItemsTest() {
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1", "acc", "Lunch");
  }
  // Each call one second later, so the newest Activity entry is never tied with an earlier one.
  Workspace& ws() {
    h.clock.advance(1);
    return *h.workspace;
  }
  // Builds a mail item added by the owner. Where a test reads back SourceKind::agent and the agent
  // as addedBy, addTodayItem has replaced both values.
  TodayItem item(const std::string& id, SourceKind source = SourceKind::mail) {
    return TodayItem(id, source, "x-" + id, "Call " + id, "detail", std::nullopt, "needs",
                     std::nullopt, h.now(), Actor::user());
  }
  std::vector<ContextChip> chips() { return h.store.children<ContextChip>("c1"); }

  WorkspaceHarness h;
  // Needs h, so it must be declared after it. The agent is registered before the constructor body
  // adds the account.
  const Actor agent = h.addAgent("a1", "Helper").actor();
};

TEST_F(TodayItemsTest, AddingAndResolving) {
  const auto saved = ws().addTodayItem(item("t1"), agent);
  EXPECT_EQ(saved.source, SourceKind::agent);
  EXPECT_EQ(saved.addedBy, agent);
  auto e = h.entries().back();
  EXPECT_EQ(e.summary, "Helper added \u201CCall t1\u201D to Your turn");
  EXPECT_EQ(e.target, "today:t1");
  EXPECT_EQ(e.undo->as<UndoPayload::DeleteTodayItem>()->id, "t1");
  auto timed = item("t2");
  // The time alone decides the wording: with one the entry speaks of today's timeline, without one
  // of Your turn.
  timed.at = h.at(3600);
  ws().addTodayItem(timed, agent);
  EXPECT_EQ(h.entries().back().summary, "Helper added \u201CCall t2\u201D to today's timeline");
  // The owner's additions are not logged.
  const auto count = h.entries().size();
  EXPECT_EQ(ws().addTodayItem(item("t3", SourceKind::github), Actor::user()).source,
            SourceKind::github);
  EXPECT_EQ(h.entries().size(), count);
  EXPECT_EQ(ws().openTodayItems().size(), 3u);

  std::vector<std::string> told;
  ws().onResolveTodayItem = [&](const TodayItem& t) { told.push_back(t.id); };
  ws().resolveTodayItem("t1", agent);
  EXPECT_TRUE(h.store.get<TodayItem>("t1")->resolved);
  EXPECT_EQ(told, std::vector<std::string>{"t1"});
  e = h.entries().back();
  EXPECT_EQ(e.summary, "Helper marked \u201CCall t1\u201D done");
  // The payload holds the item as it was before resolving, so undo can save it back as it is.
  EXPECT_FALSE(e.undo->as<UndoPayload::RestoreTodayItem>()->item.resolved);
  EXPECT_EQ(ws().openTodayItems().size(), 2u);
  // Caught by hand instead of with EXPECT_THROW because the text is checked too. ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    ws().resolveTodayItem("nope", agent);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_STREQ(err.what(), "Not found: today item nope");
  }
  // Still 1: the hook is not called for an item that was not found.
  EXPECT_EQ(told.size(), 1u);
  // Without a hook the item is still resolved and logged.
  ws().onResolveTodayItem = nullptr;
  ws().resolveTodayItem("t3", Actor::user());
  EXPECT_TRUE(h.store.get<TodayItem>("t3")->resolved);
  // Resolving is logged for the owner as well, unlike adding.
  EXPECT_EQ(h.entries().back().summary, "You marked \u201CCall t3\u201D done");
}

// An agent chooses the id of what it adds; it must not overwrite what others added.
TEST_F(TodayItemsTest, AgentCannotOverwriteOthersItems) {
  const auto source = TodayItem::sourceItemId(SourceKind::github, "pr-1");
  auto fromSource = item(source, SourceKind::github);
  // Saved straight to the store, past the check in addTodayItem. item() names the owner as addedBy
  // for both, so neither belongs to the agent.
  h.store.save(fromSource);
  h.store.save(item("owners"));
  for (const auto& id : {source, std::string("owners")}) {
    SCOPED_TRACE(id);
    auto replacement = item(id);
    replacement.title = "Overwritten";
    EXPECT_THROW(ws().addTodayItem(replacement, agent), WorkspaceError);
    EXPECT_NE(h.store.get<TodayItem>(id)->title, "Overwritten");
  }
  const Actor other = h.addAgent("a2", "Other").actor();
  ws().addTodayItem(item("mine"), agent);
  // An id belongs to whoever added the item: a second agent is refused, while the first may save
  // over its own item again.
  EXPECT_THROW(ws().addTodayItem(item("mine"), other), WorkspaceError);
  auto again = item("mine");
  again.title = "Updated";
  ws().addTodayItem(again, agent);
  EXPECT_EQ(h.store.get<TodayItem>("mine")->title, "Updated");
}

TEST_F(TodayItemsTest, ChipsAndNotes) {
  // Existing chips: the agent's A and C, the owner's A, a source's A.
  h.store.saveAll(std::vector<ContextChip>{
      ContextChip("agentA", "c1", "A", "old", agent), ContextChip("agentC", "c1", "C", "c", agent),
      ContextChip("ownerA", "c1", "A", "mine", Actor::user()),
      ContextChip("sourceA", "c1", "A", "src", Actor::rule("GitHub"))});
  // A new chip replaces an earlier one only if both the icon and the adder match. "A" therefore
  // removes agentA but leaves ownerA and sourceA, and agentC stays because no new "C" was given.
  ws().annotate("c1", {{"A", "new"}, {"B", "b"}}, std::nullopt, std::nullopt, std::nullopt, agent);
  std::set<std::string> ids;
  std::vector<std::string> newIds;
  for (const auto& c : chips()) {
    ids.insert(c.id);
    if (c.addedBy == agent && c.icon != "C") newIds.push_back(c.id);
  }
  EXPECT_FALSE(ids.contains("agentA"));
  EXPECT_TRUE(ids.contains("agentC") && ids.contains("ownerA") && ids.contains("sourceA"));
  // Four chips before, one replaced and two written: 4 - 1 + 2 = 5.
  EXPECT_EQ(ids.size(), 5u);
  // Both entries carry the same instant: tell them apart by their words.
  auto entries = h.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Puts the entry without undo first. Only the chips entry has a payload here, because no note,
  // reason or label was given.
  if (entries[0].undo) std::swap(entries[0], entries[1]);
  EXPECT_EQ(entries[0].summary, "Helper added notes to \u201CLunch\u201D");
  EXPECT_FALSE(entries[0].undo);
  EXPECT_EQ(entries[1].summary, "Helper added 2 context chips");
  EXPECT_EQ(entries[1].undo->as<UndoPayload::DeleteChips>()->ids.size(), 2u);

  // Note, reason, label: given values set, empty ones clear, absent ones stay.
  auto c = h.conversation("c1");
  c.reason = "Asked a question";
  c.note = "old note";
  h.store.save(c);
  // The three values are note, reason and label, in that order. The empty note clears "old note",
  // the absent reason keeps "Asked a question", and the label is set.
  ws().annotate("c1", {}, std::string(), std::nullopt, std::string("Reply"), agent);
  c = h.conversation("c1");
  EXPECT_FALSE(c.note);
  // Clearing a note also counts as writing it, so noteBy names the agent although no note is left.
  EXPECT_EQ(c.noteBy, agent);
  EXPECT_EQ(c.reason, "Asked a question");
  EXPECT_EQ(c.actionLabel, "Reply");
  const auto revert = h.entries().back().undo->as<UndoPayload::Conversations>()->reverts.at(0);
  EXPECT_EQ(revert.note, "old note");
  EXPECT_THROW(ws().annotate("nope", {}, std::nullopt, std::nullopt, std::nullopt, agent),
               WorkspaceError);
}

TEST_F(TodayItemsTest, Briefs) {
  Event e("ev", "cal", "", "Standup", h.now(), h.at(900), false, {}, std::nullopt, false);
  e.brief = "old";
  h.store.save(e);
  ws().annotate("ev", std::string("Talk about the launch"), agent);
  EXPECT_EQ(h.store.get<Event>("ev")->brief, "Talk about the launch");
  const auto entry = h.entries().back();
  EXPECT_EQ(entry.summary, "Helper wrote a brief for \u201CStandup\u201D");
  // The payload carries the whole event from before the change, so the earlier brief "old" can
  // come back.
  EXPECT_EQ(entry.undo->as<UndoPayload::RestoreEvent>()->event.brief, "old");
  // An empty brief is stored as none, not as an empty text.
  ws().annotate("ev", std::string(), agent);
  EXPECT_FALSE(h.store.get<Event>("ev")->brief);
  try {
    ws().annotate("gone", std::string("x"), agent);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_STREQ(err.what(), "Not found: event gone");
  }
}

}  // namespace
}  // namespace norl
