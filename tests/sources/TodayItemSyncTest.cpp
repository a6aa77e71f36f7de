/*
 * Checks how polled source items are merged into stored Today items, how an owner's context chips
 * are brought in line with a desired map, and how open conversations are picked. The tests share
 * one store from the test bed and drive time through `bed.at(seconds)`, an offset from a fixed
 * now. Most of them run a poll's `upsert`, change the stored item the way the owner or an agent
 * would, then poll again and read back what survived. Resolving has two parts, the flag on the
 * item and a resolve time under a `sources.resolvedAt` key, and later polls are judged against
 * that time.
 */
#include "sources/TodayItemSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/models/Account.h"
#include "core/models/ContextChip.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

constexpr SourceKind kGitHub = SourceKind::github;

// The detail also goes into the title, so a different detail changes both fields. The action label
// is set to "Open", and a test that needs it absent has to reset it.
SourceItem item(std::string id, std::string detail = "detail",
                std::optional<Date> activity = std::nullopt) {
  return SourceItem{std::move(id), "Title " + detail, detail, "Open", std::nullopt, activity};
}

// Builds the stored id with the same function the model offers, so the tests look where a poll
// writes. It gives nullopt when nothing is stored, so callers that dereference the result rely on
// an earlier upsert.
std::optional<TodayItem> stored(const NorlStore& store, std::string_view externalId) {
  return store.get<TodayItem>(TodayItem::sourceItemId(kGitHub, externalId));
}

class TodayItemSyncTest : public ::testing::Test {
 protected:
  test::SourceBed bed;
  // Bound to the bed's store, so `bed` has to stay declared before it: members are initialised in
  // declaration order.
  NorlStore& store = bed.store;
};

TEST_F(TodayItemSyncTest, NewItemsChangedItemsAndQuietPolls) {
  // Activity a minute before the poll becomes createdAt (-60). The second item has no activity
  // time and takes the poll's own time (0).
  SourceItem withLink = item("1", "a", bed.at(-60));
  withLink.url = "https://github.com/o/r/pull/1";
  const auto first = TodayItemSync::upsert({withLink, item("2")}, kGitHub, store, bed.at(0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "src.github.1");
  EXPECT_EQ(first[0].createdAt, bed.at(-60));
  EXPECT_EQ(first[1].createdAt, bed.at(0));
  EXPECT_EQ(first[0].tone, "needs");
  EXPECT_EQ(first[0].addedBy, Actor::rule("GitHub"));
  EXPECT_EQ(stored(store, "1")->url, "https://github.com/o/r/pull/1");

  // Unchanged: nothing is written (a store change would be announced).
  bed.clock.advance(1);
  // Drains what the first poll queued before subscribing. Otherwise its late announcement would
  // land in `changed` and look like a write by the unchanged poll.
  bed.queue.runReady();
  std::set<std::string> changed;
  auto subscription = store.subscribe([&](const auto& kinds) { changed = kinds; });
  TodayItemSync::upsert({withLink, item("2")}, kGitHub, store, bed.at(100));
  bed.clock.advance(1);
  bed.queue.runReady();
  EXPECT_TRUE(changed.empty());

  // Changed detail keeps createdAt; an absent url keeps the stored one, an absent label clears.
  SourceItem changedItem = item("1", "b", bed.at(50));
  changedItem.actionLabel.reset();
  TodayItemSync::upsert({changedItem}, kGitHub, store, bed.at(200));
  const auto after = stored(store, "1");
  EXPECT_EQ(after->detail, "b");
  // The newer activity (+50) does not move createdAt, because the item was still open. Only
  // reopening a resolved item does that.
  EXPECT_EQ(after->createdAt, bed.at(-60));
  EXPECT_EQ(after->url, "https://github.com/o/r/pull/1");
  EXPECT_EQ(after->actionLabel, std::nullopt);
}

// A refused link counts as an absent one: it is not stored, and it does not overwrite a good link
// from an earlier poll.
TEST_F(TodayItemSyncTest, OnlyWebLinksAreKept) {
  SourceItem bad = item("1");
  bad.url = "javascript:alert(1)";
  TodayItemSync::upsert({bad}, kGitHub, store, bed.at(0));
  EXPECT_EQ(stored(store, "1")->url, std::nullopt);
  SourceItem good = item("1");
  good.url = "https://example.com/1";
  TodayItemSync::upsert({good}, kGitHub, store, bed.at(1));
  TodayItemSync::upsert({bad}, kGitHub, store, bed.at(2));
  EXPECT_EQ(stored(store, "1")->url, "https://example.com/1");
}

TEST_F(TodayItemSyncTest, ResolvedItemsReopenOnlyForLaterActivity) {
  TodayItemSync::upsert({item("1", "a", bed.at(-3600))}, kGitHub, store, bed.at(-3600));
  auto resolved = *stored(store, "1");
  resolved.resolved = true;
  store.save(resolved);
  // Saving the flag and noting the time are separate steps. This one stores the moment that later
  // activity is compared with.
  TodayItemSync::noteResolved(resolved, store, bed.at(0));  // resolved at 10:00

  // The poll runs after the resolve, but the activity it reports is older, and the activity is
  // what decides. The item stays resolved and its detail is not refreshed either.
  TodayItemSync::upsert({item("1", "b", bed.at(-60))}, kGitHub, store, bed.at(60));  // 09:59
  EXPECT_TRUE(stored(store, "1")->resolved);
  EXPECT_EQ(stored(store, "1")->detail, "a");
  TodayItemSync::upsert({item("1", "c")}, kGitHub, store, bed.at(120));  // no activity time
  EXPECT_TRUE(stored(store, "1")->resolved);

  const auto reopened =
      TodayItemSync::upsert({item("1", "d", bed.at(300))}, kGitHub, store, bed.at(400));  // 10:05
  EXPECT_FALSE(reopened[0].resolved);
  // A reopened item starts afresh from the activity that reopened it: 300, not the poll's 400 or
  // the original -3600.
  EXPECT_EQ(stored(store, "1")->createdAt, bed.at(300));
  EXPECT_EQ(stored(store, "1")->detail, "d");
}

TEST_F(TodayItemSyncTest, AResolvedItemWithoutAMarkGetsOneFromThePoll) {
  TodayItemSync::upsert({item("1")}, kGitHub, store, bed.at(0));
  // Sets only the flag, so no resolve time exists when the next poll meets the item.
  store.update<TodayItem>("src.github.1", [](TodayItem& t) { t.resolved = true; });
  TodayItemSync::upsert({item("1", "x", bed.at(50))}, kGitHub, store, bed.at(100));
  EXPECT_TRUE(stored(store, "1")->resolved);
  // The poll writes its own time as the mark: 1714557600 + 100. Activity at 50 lies before it, so
  // the item is not reopened.
  EXPECT_EQ(store.value("sources.resolvedAt.github.1"), "1714557700.0");
}

TEST_F(TodayItemSyncTest, MissingItemsAreResolvedButNotOthersItems) {
  TodayItemSync::upsert({item("1"), item("2"), item("3")}, kGitHub, store, bed.at(0));
  TodayItem agents(TodayItem::sourceItemId(kGitHub, "9"), kGitHub, "9", "Agent's", "", std::nullopt,
                   "needs", std::nullopt, bed.at(0), Actor::agent("a1", "Helper"));
  store.save(agents);

  // Item 1 is in the list of ids still present. Of the rest, the filter must return true before an
  // item may be resolved, which leaves only 2, marked at 1714557600 + 10.
  TodayItemSync::resolveMissing(kGitHub, {"1"}, store, bed.at(10),
                                [](const TodayItem& t) { return t.externalId != "3"; });
  EXPECT_FALSE(stored(store, "1")->resolved);
  EXPECT_TRUE(stored(store, "2")->resolved);
  EXPECT_EQ(store.value("sources.resolvedAt.github.2"), "1714557610.0");
  EXPECT_FALSE(stored(store, "3")->resolved);  // the filter kept it
  EXPECT_FALSE(stored(store, "9")->resolved);  // an agent's item is never resolved here
  EXPECT_EQ(store.value("sources.resolvedAt.github.9"), std::nullopt);

  // ...but a poll that reports its id refreshes it.
  TodayItemSync::upsert({item("9", "fresh")}, kGitHub, store, bed.at(20));
  EXPECT_EQ(stored(store, "9")->detail, "fresh");
  // Refreshing the content does not take the item over: the agent stays its author, so
  // `resolveMissing` would still pass it by.
  EXPECT_EQ(stored(store, "9")->addedBy, Actor::agent("a1", "Helper"));
}

// Each returned entry reflects its own row, in input order, while the store ends with the last
// one.
TEST_F(TodayItemSyncTest, DuplicateIdsInOnePollEachMatchTheStoredItem) {
  const auto result =
      TodayItemSync::upsert({item("1", "first"), item("1", "second")}, kGitHub, store, bed.at(0));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].detail, "first");
  EXPECT_EQ(result[1].detail, "second");
  EXPECT_EQ(stored(store, "1")->detail, "second");
}

// The owner resolves an item while polls keep refreshing it: the resolve must survive every
// poll, which holds only if a poll's read and save are one step under the store's lock.
TEST_F(TodayItemSyncTest, APollNeverSavesBackAnItemTheOwnerResolvedMeanwhile) {
  // The race is timing-dependent; a few rounds make a missing lock show nearly always.
  for (int round = 0; round < 5; ++round) {
    // A fresh id per round keeps an earlier round's resolve mark from deciding this one.
    const std::string id = "r" + std::to_string(round);
    TodayItemSync::upsert({item(id)}, kGitHub, store, bed.at(0));
    std::atomic<int> polls = 0;
    std::jthread poller([&] {
      for (int i = 0; i < 300; ++i) {
        // These items carry no activity time, so a poll has no ground to reopen the item. If it
        // ends up unresolved, a poll must have saved back an old copy.
        TodayItemSync::upsert({item(id, "detail " + std::to_string(i))}, kGitHub, store, bed.at(0));
        ++polls;
      }
    });
    // Waits for 100 of the 300 polls, so the resolve falls among running polls and not before or
    // after them.
    std::jthread owner([&] {
      while (polls < 100) std::this_thread::yield();
      // As the workspace resolves: one read-change-save under the store's lock.
      store.update<TodayItem>(TodayItem::sourceItemId(kGitHub, id),
                              [](TodayItem& t) { t.resolved = true; });
      TodayItemSync::noteResolved(*stored(store, id), store, bed.at(1));
    });
    poller.join();
    owner.join();
    EXPECT_TRUE(stored(store, id)->resolved) << "round " << round;
  }
}

TEST_F(TodayItemSyncTest, ChipsFollowTheDesiredMapForTheirOwnerOnly) {
  const Actor calendar = Actor::rule("Calendar");
  const Actor other = Actor::rule("Granola");
  // One chip for each case: c1 gets new text, c9 is not wanted any more, "dup" already says the
  // right thing under an unusual id, and the last has the same conversation and key but another
  // owner.
  store.saveAll(std::vector<ContextChip>{
      ContextChip("calendar.c1", "c1", "calendar", "Old text", calendar, "calendar"),
      ContextChip("calendar.c9", "c9", "calendar", "Gone", calendar, "calendar"),
      ContextChip("dup", "c2", "calendar", "Same", calendar, "calendar"),
      ContextChip("granola.c1", "c1", "calendar", "Not ours", other, "calendar"),
  });
  ChipSync::sync("calendar", calendar, {{"c1", "New text"}, {"c2", "Same"}, {"c3", "Fresh"}},
                 store);
  std::map<std::string, std::string> chips;
  for (const auto& c : store.all<ContextChip>()) chips[c.id] = c.conversationId + ":" + c.text;
  // "dup" keeps its id because chips are matched by conversation, not by a rebuilt id. Only c3,
  // which had no chip, gets a new one.
  EXPECT_EQ(chips, (std::map<std::string, std::string>{{"calendar.c1", "c1:New text"},
                                                       {"dup", "c2:Same"},
                                                       {"calendar.c3", "c3:Fresh"},
                                                       {"granola.c1", "c1:Not ours"}}));
  EXPECT_EQ(store.get<ContextChip>("calendar.c3")->key, "calendar");

  // An empty map means no chips are wanted, so the owner's chips go and the other owner's stays.
  ChipSync::sync("calendar", calendar, {}, store);
  ASSERT_EQ(store.all<ContextChip>().size(), 1u);
  EXPECT_EQ(store.all<ContextChip>()[0].id, "granola.c1");
}

TEST_F(TodayItemSyncTest, OpenConversationsHaveACounterpartWhoIsNotTheOwner) {
  // The account's address differs from the participant's only in case, so recognising the owner
  // must ignore case.
  store.save(Account("acc", AccountKind::google, "Me@Example.com", "Me", AccountColor::work,
                     AccountStatus::ok, bed.at(0)));
  const Person me("Me", "me@example.com");
  auto conversation = [&](std::string id, std::vector<Person> people, double at) {
    return Conversation(std::move(id), "acc", "t", "Subject", std::move(people), "", bed.at(at),
                        false, ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  };
  Conversation done = conversation("done", {Person("A", "a@x.com")}, 5);
  done.state = ConversationState::done;
  Conversation archived = conversation("archived", {Person("A", "a@x.com")}, 4);
  archived.archived = true;
  Conversation snoozed = conversation("snoozed", {Person("A", "a@x.com")}, 3);
  snoozed.snoozedUntil = bed.at(86400);
  // The last number orders them newest first: mine 6, done 5, archived 4, snoozed 3, newer 2,
  // older 1. The first four drop out for having no counterpart, being done, being archived or
  // being snoozed for another day.
  store.saveAll(
      std::vector<Conversation>{conversation("mine", {me}, 6), done, archived, snoozed,
                                conversation("newer", {me, Person("Bea", "Bea@X.com")}, 2),
                                conversation("older", {Person("Cy", "cy@x.com")}, 1)});

  const auto open = Conversations::open(store, 2000, bed.at(0));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].conversation.id, "newer");
  EXPECT_EQ(open[0].email, "bea@x.com");
  EXPECT_EQ(open[1].conversation.id, "older");
  // With a limit of 1 only "mine" is read, and it is then filtered out. A limit therefore bounds
  // the conversations looked at, not the results.
  EXPECT_EQ(Conversations::open(store, 1, bed.at(0)).size(), 0u);  // the limit applies first
}

}  // namespace
}  // namespace norl
