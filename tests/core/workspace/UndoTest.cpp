#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/support/FakeCalendarProvider.h"
#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::FakeCalendarProvider;
using testing::WorkspaceHarness;

class UndoTest : public ::testing::Test {
 protected:
  UndoTest() {
    h.registry.makeCalendars = [this](const Account&) {
      return std::vector<std::shared_ptr<CalendarProvider>>{calendar};
    };
    h.addAccount("acc", "me@example.com");
    h.store.save(CalendarInfo("work", "acc", "pw", "Work", AccountColor::work, true,
                              CalendarSource::google));
    h.addConversation("c1", "acc", "Lunch", ConversationState::needsYou, {Person("", "ann@x.org")});
  }
  // Each call one second later, so the newest Activity entry is never tied with an earlier one.
  Workspace& ws() {
    h.clock.advance(1);
    return *h.workspace;
  }
  // An undoable entry of the actor, saved as written by some operation.
  std::string entry(const Actor& actor, UndoPayload payload, double secondsFromStart = 0) {
    const std::string id = "seed-e" + std::to_string(++n);
    h.store.save(ActivityEntry(id, h.at(secondsFromStart), actor, ActivityKind::change, "did",
                               std::nullopt, std::move(payload)));
    return id;
  }
  bool undone(const std::string& id) { return h.store.get<ActivityEntry>(id)->undone; }
  void expectError(const std::string& id, const Actor& actor, const std::string& text) {
    try {
      ws().undo(id, actor);
      ADD_FAILURE() << "undid " << id;
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  Event event(const std::string& id) {
    return Event(id, "work", "p-" + id, "Review", h.now(), h.at(3600), false, {}, std::nullopt,
                 false);
  }

  WorkspaceHarness h;
  std::shared_ptr<FakeCalendarProvider> calendar = std::make_shared<FakeCalendarProvider>("acc");
  const Actor agent = h.addAgent("a1", "Helper").actor();
  int n = 0;
};

TEST_F(UndoTest, WhoMayUndoWhat) {
  const Actor other = h.addAgent("a2", "Other").actor();
  const auto owners = entry(Actor::user(), UndoPayload::deleteTodayItem("x"));
  const auto rules = entry(Actor::rule("Norl"), UndoPayload::deleteTodayItem("x"));
  const auto others = entry(other, UndoPayload::deleteTodayItem("x"));
  const auto mine = entry(agent, UndoPayload::deleteTodayItem("x"));
  h.store.save(ActivityEntry("seed-plain", h.now(), agent, ActivityKind::change, "did"));
  const std::string notOwn = "Not allowed: an agent can only undo its own changes";
  for (const auto& id : {owners, rules, others}) expectError(id, agent, notOwn);
  expectError("seed-plain", agent, "Invalid: this cannot be undone");
  expectError("seed-plain", Actor::user(), "Invalid: this cannot be undone");
  expectError("nope", Actor::user(), "Not found: activity nope");
  ws().undo(mine, agent);
  EXPECT_TRUE(undone(mine));
  expectError(mine, agent, "Invalid: this cannot be undone");
  // Even an undone entry of the owner is refused to an agent for not being its own.
  ws().undo(owners, Actor::user());
  ws().waitForServerPushes();
  expectError(owners, agent, notOwn);
  EXPECT_EQ(h.entries().size(), 0u);  // undo writes no entry of its own (seeded ones only)
}

// Undo changes things like any other change: the agent's pause and level are checked again.
TEST_F(UndoTest, PausedOrLoweredAgentCannotUndo) {
  const auto mine = entry(agent, UndoPayload::deleteTodayItem("x"));
  auto record = h.store.get<AgentRecord>("a1").value();
  record.paused = true;
  record.pausedReason = "Paused after 200 changes in an hour";
  h.store.save(record);
  expectError(mine, agent, "Paused: Paused after 200 changes in an hour");
  record.paused = false;
  record.pausedReason.reset();
  record.level = AgentLevel::read;
  h.store.save(record);
  expectError(mine, agent, "Not allowed: Helper is at the Read only level and cannot undo");
  EXPECT_FALSE(undone(mine));
  h.store.remove<AgentRecord>("a1");
  expectError(mine, agent, "Not allowed: unknown agent");
  // The owner may still undo it.
  ws().undo(mine, Actor::user());
  ws().waitForServerPushes();
  EXPECT_TRUE(undone(mine));
}

TEST_F(UndoTest, ConversationsAndSenderRules) {
  // An agent archived c1 and the owner labelled it afterwards.
  const auto before = h.conversation("c1");
  auto after = before;
  after.archived = true;
  after.state = ConversationState::done;
  after.labels = {"Agent"};
  const ConversationRevert revert(before, after);
  after.labels = {"Agent", "Owner"};
  h.store.save(after);
  // A second revert whose conversation was deleted meanwhile is skipped.
  auto gone = before;
  gone.id = "gone";
  auto goneAfter = gone;
  goneAfter.unread = false;
  const auto id =
      entry(agent, UndoPayload::conversations({revert, ConversationRevert(gone, goneAfter)}));
  ws().undo(id, agent);
  const auto c = h.conversation("c1");
  EXPECT_FALSE(c.archived);
  EXPECT_EQ(c.state, ConversationState::needsYou);
  EXPECT_EQ(c.labels, std::vector<std::string>{"Owner"});
  const auto applied = h.mail["acc"]->applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].change.archived, false);
  EXPECT_FALSE(applied[0].change.read);
  EXPECT_EQ(applied[0].change.removeLabels, std::vector<std::string>{"Agent"});
  EXPECT_TRUE(applied[0].change.addLabels.empty());
  EXPECT_TRUE(undone(id));

  // A revert of state and reason only pushes nothing; a failing server is only logged.
  auto noted = h.conversation("c1");
  noted.reason = "New reason";
  h.store.save(noted);
  auto unnoted = noted;
  unnoted.reason.reset();
  h.mail["acc"]->failFor("c1");
  ws().undo(entry(agent, UndoPayload::conversations({ConversationRevert(unnoted, noted)})), agent);
  EXPECT_FALSE(h.conversation("c1").reason);
  EXPECT_EQ(h.mail["acc"]->applied().size(), 1u);

  // A sender rule: none before (deleted on undo), or an earlier one (put back).
  h.store.save(SenderRule("ann@x.org", ConversationState::fyi, 2, h.now()));
  ws().undo(
      entry(Actor::user(), UndoPayload::conversationsAndSender({}, "ann@x.org", std::nullopt)),
      Actor::user());
  ws().waitForServerPushes();
  EXPECT_FALSE(h.store.get<SenderRule>("ann@x.org"));
  const SenderRule earlier("ann@x.org", ConversationState::fyi, 1, h.at(-60));
  h.store.save(SenderRule("ann@x.org", ConversationState::fyi, 2, h.now()));
  ws().undo(entry(Actor::user(), UndoPayload::conversationsAndSender({}, "ann@x.org", earlier)),
            Actor::user());
  ws().waitForServerPushes();
  EXPECT_EQ(h.store.get<SenderRule>("ann@x.org"), earlier);
}

// Mail synced while an undo runs must survive it: each conversation is re-read and saved as one
// step. A writer counts up messageCount on every conversation while the undo restores their states.
TEST_F(UndoTest, UndoKeepsWritesMadeMeanwhile) {
  constexpr int kConversations = 300;
  std::vector<ConversationRevert> reverts;
  for (int i = 0; i < kConversations; ++i) {
    const auto after =
        h.addConversation("r" + std::to_string(i), "acc", "Lunch", ConversationState::needsYou);
    auto before = after;
    before.state = ConversationState::waiting;
    reverts.emplace_back(before, after);
  }
  const auto id = entry(agent, UndoPayload::conversations(reverts));

  std::atomic<bool> done = false;
  std::atomic<int> rounds = 0;
  std::thread writer([&] {
    while (!done || rounds < 2) {
      for (int i = 0; i < kConversations; ++i)
        h.store.update<Conversation>("r" + std::to_string(i),
                                     [](Conversation& c) { c.messageCount += 1; });
      ++rounds;
    }
  });
  while (rounds < 1) std::this_thread::yield();
  ws().undo(id, agent);
  done = true;
  writer.join();

  for (int i = 0; i < kConversations; ++i) {
    const auto c = h.conversation("r" + std::to_string(i));
    EXPECT_EQ(c.state, ConversationState::waiting);
    ASSERT_EQ(c.messageCount, 1 + rounds.load()) << c.id;
  }
}

// Callers undoing one entry at the same moment revert it once; the others are told it cannot be
// undone.
TEST_F(UndoTest, ConcurrentUndosRevertOnce) {
  constexpr int kEntries = 40;
  constexpr int kThreads = 8;
  const auto before = h.conversation("c1");
  auto after = before;
  after.archived = true;
  std::atomic<int> reverted = 0;
  for (int i = 0; i < kEntries; ++i) {
    h.store.save(after);
    const auto id =
        entry(Actor::user(), UndoPayload::conversations({ConversationRevert(before, after)}));
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        try {
          h.workspace->undo(id, Actor::user());
          h.workspace->waitForServerPushes();
          ++reverted;
        } catch (const WorkspaceError& e) {
          EXPECT_STREQ(e.what(), "Invalid: this cannot be undone");
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(undone(id));
  }
  EXPECT_EQ(reverted, kEntries);
  EXPECT_EQ(h.mail["acc"]->applied().size(), static_cast<size_t>(kEntries));
}

TEST_F(UndoTest, DraftsOutboxTodayAndChips) {
  // deleteDraft and restoreDraft (a newer draft of the conversation is replaced).
  Draft d1("d1", "c1", "acc", {Person("", "ann@x.org")}, {}, "Re", "one", {}, agent, h.clock);
  Draft d2("d2", "c1", "acc", {Person("", "ann@x.org")}, {}, "Re", "two", {}, agent, h.clock);
  h.store.save(d2);
  ws().undo(entry(agent, UndoPayload::restoreDraft(d1)), agent);
  EXPECT_FALSE(h.store.get<Draft>("d2"));
  EXPECT_EQ(h.store.get<Draft>("d1")->body, "one");
  ws().undo(entry(agent, UndoPayload::deleteDraft("d1")), agent);
  EXPECT_FALSE(h.store.get<Draft>("d1"));
  ws().undo(entry(agent, UndoPayload::deleteDraft("never")), agent);  // nothing to delete

  // cancelOutbox: back while it waits; "the message already left" once sent.
  h.store.save(d1);
  const auto queued = ws().send("d1", Actor::user());
  const auto sendEntry = h.entries().back().id;
  ws().undo(sendEntry, Actor::user());
  ws().waitForServerPushes();
  EXPECT_EQ(h.store.get<OutboxItem>(queued.outboxId)->status, OutboxStatus::cancelled);
  EXPECT_TRUE(h.store.get<Draft>("d1"));
  const auto second = ws().send("d1", Actor::user());
  const auto secondEntry = h.entries().back().id;
  h.clock.advance(10);
  ws().processOutbox();
  ASSERT_EQ(h.store.get<OutboxItem>(second.outboxId)->status, OutboxStatus::sent);
  expectError(secondEntry, Actor::user(), "Invalid: the message already left");
  EXPECT_FALSE(undone(secondEntry));

  // Today items: added ones go, resolved ones come back open (the hook is not told).
  const Actor adder = agent;
  TodayItem t("t1", SourceKind::agent, "x", "Call", "", std::nullopt, "needs", std::nullopt,
              h.now(), adder);
  h.store.save(t);
  ws().undo(entry(agent, UndoPayload::deleteTodayItem("t1")), agent);
  EXPECT_FALSE(h.store.get<TodayItem>("t1"));
  bool told = false;
  ws().onResolveTodayItem = [&](const TodayItem&) { told = true; };
  t.resolved = true;
  h.store.save(t);
  t.resolved = false;
  ws().undo(entry(agent, UndoPayload::restoreTodayItem(t)), agent);
  EXPECT_FALSE(h.store.get<TodayItem>("t1")->resolved);
  EXPECT_FALSE(told);

  // Chips: each listed one goes, a missing one is no failure.
  h.store.saveAll(std::vector<ContextChip>{ContextChip("k1", "c1", "A", "a", agent),
                                           ContextChip("k2", "c1", "B", "b", agent),
                                           ContextChip("k3", "c1", "C", "c", agent)});
  ws().undo(entry(agent, UndoPayload::deleteChips({"k1", "missing", "k3"})), agent);
  const auto left = h.store.children<ContextChip>("c1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "k2");
}

// An agent's undo of its draft change never removes or overwrites what the owner wrote since;
// the owner's own undo still may. A change to a draft that was sent since is refused to anyone.
TEST_F(UndoTest, DraftUndosLeaveTheOwnersWork) {
  const Draft mine("mine", std::string("c1"), "acc", {Person("", "ann@x.org")}, {}, "Re: Lunch",
                   "Owner's words", {}, Actor::user(), h.clock);
  const Draft agents("d1", std::string("c1"), "acc", {Person("", "ann@x.org")}, {}, "Re: Lunch",
                     "Agent's words", {}, agent, h.clock);
  // The agent deleted its draft; the owner has written one since: restoring would remove it.
  h.store.save(mine);
  const std::string deleted = entry(agent, UndoPayload::restoreDraft(agents));
  expectError(deleted, agent,
              "Not allowed: the owner is writing a draft in this conversation. Leave it, or add a "
              "note instead");
  EXPECT_EQ(h.store.get<Draft>("mine")->body, "Owner's words");
  EXPECT_FALSE(h.store.get<Draft>("d1"));
  EXPECT_FALSE(undone(deleted));

  // The owner took over the agent's draft (same id): the agent's "drafted" and "edited" entries
  // stay; the owner's own undo goes through.
  h.store.remove<Draft>("mine");
  Draft taken = agents;
  taken.author = Actor::user();
  taken.body = "Owner's words";
  h.store.save(taken);
  const std::string drafted = entry(agent, UndoPayload::deleteDraft("d1"));
  const std::string edited = entry(agent, UndoPayload::restoreDraft(agents));
  for (const auto& id : {drafted, edited})
    expectError(id, agent,
                "Not allowed: the owner is writing this draft. Leave it, or add a note "
                "instead");
  EXPECT_EQ(h.store.get<Draft>("d1")->body, "Owner's words");
  ws().undo(edited, Actor::user());
  ws().waitForServerPushes();
  EXPECT_EQ(h.store.get<Draft>("d1")->body, "Agent's words");

  // Sent since the agent's edit: putting the earlier text back would send it again.
  (void)ws().send("d1", Actor::user());
  ws().undo(drafted, agent);  // the draft left: nothing of the owner's to protect
  EXPECT_TRUE(undone(drafted));
  const std::string again = entry(agent, UndoPayload::restoreDraft(agents));
  expectError(again, agent, "Invalid: the draft was sent after this change");
  expectError(again, Actor::user(), "Invalid: the draft was sent after this change");
  EXPECT_FALSE(h.store.get<Draft>("d1"));
}

TEST_F(UndoTest, Events) {
  // deleteEvent: at the provider and locally, even when the provider refuses.
  h.store.save(event("ev1"));
  calendar->fail(true);
  const auto del = entry(agent, UndoPayload::deleteEvent("ev1"));
  ws().undo(del, agent);
  EXPECT_FALSE(h.store.get<Event>("ev1"));
  EXPECT_TRUE(undone(del));
  calendar->fail(false);
  // An event not yet at a provider is only removed locally; a gone one is nothing to do.
  auto local = event("ev2");
  local.providerId.clear();
  h.store.save(local);
  ws().undo(entry(agent, UndoPayload::deleteEvent("ev2")), agent);
  ws().undo(entry(agent, UndoPayload::deleteEvent("ev2")), agent);
  EXPECT_EQ(calendar->calls(), std::vector<std::string>{"remove:ev1"});

  // restoreEvent: isNew when deleted locally. An edit the provider did not take back is not
  // undone, so the next sync cannot bring the edit back behind an entry that reads undone.
  auto earlier = event("ev3");
  earlier.title = "Earlier";
  ws().undo(entry(agent, UndoPayload::restoreEvent(earlier)), agent);
  EXPECT_EQ(calendar->calls().back(), "save:ev3:new");
  EXPECT_EQ(h.store.get<Event>("ev3")->title, "Earlier");
  auto later = earlier;
  later.title = "Later";
  h.store.save(later);
  calendar->fail(true);
  const auto edit = entry(agent, UndoPayload::restoreEvent(earlier));
  EXPECT_THROW(ws().undo(edit, agent), ProviderError);
  EXPECT_EQ(calendar->calls().back(), "save:ev3:existing");
  EXPECT_EQ(h.store.get<Event>("ev3")->title, "Later");
  EXPECT_FALSE(undone(edit));
  calendar->fail(false);
  ws().undo(edit, agent);
  EXPECT_EQ(h.store.get<Event>("ev3")->title, "Earlier");
}

TEST_F(UndoTest, LastUndoable) {
  EXPECT_FALSE(ws().lastUndoable());
  entry(agent, UndoPayload::deleteTodayItem("a"), 1);
  const auto newestAgent = entry(agent, UndoPayload::deleteTodayItem("b"), 2);
  EXPECT_EQ(ws().lastUndoable()->id, newestAgent);
  const auto owner = entry(Actor::user(), UndoPayload::deleteTodayItem("c"), 3);
  entry(agent, UndoPayload::deleteTodayItem("d"), 4);
  EXPECT_EQ(ws().lastUndoable()->id, owner);
  ws().undo(owner, Actor::user());
  ws().waitForServerPushes();
  // An owner entry older than the 50 newest is out of reach.
  const auto old = entry(Actor::user(), UndoPayload::deleteTodayItem("e"), -100);
  for (int i = 0; i < 50; ++i)
    h.store.save(ActivityEntry("filler" + std::to_string(i), h.at(10 + i), agent,
                               ActivityKind::change, "x"));
  EXPECT_FALSE(ws().lastUndoable());
  (void)old;
}

}  // namespace
}  // namespace norl
