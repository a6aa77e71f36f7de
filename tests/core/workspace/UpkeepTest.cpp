/*
 * These tests seed a store through the harness, run one piece of the workspace's upkeep on it,
 * then read the rows back. They cover waiting conversations that come back to the owner after some
 * days, timeline rows that expire when their day is over, and a backfill that gives older
 * conversations a sort rule once. Upkeep works on what is saved, so a test must save an edited
 * copy before it makes the call. The later tests run the same work through the sync engine and its
 * chores, with a quit and a restart in between.
 */
#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/support/WorkspaceHarness.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

constexpr double kUpkeepHour = 3600;
constexpr double kDay = 86400;

class UpkeepTest : public ::testing::Test {
 protected:
  UpkeepTest() { h.addAccount("acc", "me@example.com"); }
  Workspace& ws() { return *h.workspace; }

  // A conversation waiting for ann since `waited` seconds before now.
  Conversation waiting(const std::string& id, double waited,
                       const std::string& from = "ann@x.org") {
    auto c = h.addConversation(id, "acc", "Lunch", ConversationState::waiting, {Person("", from)});
    // With 72 hours waited this is 259200 seconds before now, and upkeep measures the elapsed days
    // from here.
    c.waitingSince = addSeconds(h.now(), -waited);
    // The rule and the reason are filled in so that a test can tell a cleared or replaced value
    // from one left alone.
    c.sortRule = "ownerWroteLast";
    c.reason = "Earlier reason";
    h.store.save(c);
    // The message lies 60 seconds before the wait began, so the last mail in the conversation is
    // older than waitingSince.
    h.addMessage("m-" + id, id, Person("", from), {Person("", "me@example.com")}, -waited - 60,
                 false);
    return c;
  }
  void returnDays(int64_t days) {
    h.store.updateSettings([&](AppSettings& s) {
      // A new RoutineSettings replaces the old one, so any other routine setting falls back to its
      // default.
      RoutineSettings r;
      r.returnDays = days;
      s.routine = r;
    });
  }

  WorkspaceHarness h;
};

TEST_F(UpkeepTest, ReturnDaysAndReasons) {
  struct Row {
    const char* name;
    int64_t returnDays;
    double waited;
    std::optional<std::string> reason;  // none: stays waiting
  };
  // Only whole elapsed days count: 71 hours is 2 days and stays under 3, while 36 hours is 1 day
  // and meets a limit of 1. The reason names the days that really passed, not the setting, so 10
  // days with a limit of 3 says 10.
  const std::vector<Row> rows{
      {"71 hours with 3 days stays", 3, 71 * kUpkeepHour, {}},
      {"72 hours with 3 days comes back", 3, 72 * kUpkeepHour, "No answer in 3 days"},
      {"a week closed: elapsed days win", 3, 10 * kDay, "No answer in 10 days"},
      {"one day and a half with 1 day", 1, 1.5 * kDay, "No answer in 1 day"},
      {"0 behaves as 1", 0, 1 * kDay, "No answer in 1 day"},
      {"0 and not yet a day", 0, 23 * kUpkeepHour, {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    returnDays(row.returnDays);
    const std::string id = "c" + std::to_string(++n);
    waiting(id, row.waited);
    const auto back = ws().returnWaiting(h.now());
    const auto c = h.conversation(id);
    // The rows share one store. Without this the conversation of the 71 hour row would come due in
    // the later row with a limit of 1 day, and back would hold two entries. The flag goes on a
    // second copy so that c still shows what upkeep left.
    auto done = c;  // out of the way of the next rows
    done.trashed = true;
    h.store.save(done);
    if (!row.reason) {
      EXPECT_TRUE(back.empty());
      EXPECT_EQ(c.state, ConversationState::waiting);
      continue;
    }
    // This has to stop the test on failure, because the next line reads back[0].
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, id);
    EXPECT_EQ(c.state, ConversationState::needsYou);
    EXPECT_EQ(c.stateSetBy, Actor::rule("Norl"));
    EXPECT_EQ(c.reason, row.reason);
    EXPECT_EQ(c.actionLabel, "Follow up");
    EXPECT_EQ(c.cameBackAt, h.now());
    // Coming back ends the wait, and the seeded rule that explained the waiting state goes with
    // it.
    EXPECT_FALSE(c.waitingSince);
    EXPECT_FALSE(c.sortRule);
    EXPECT_FALSE(c.kindLabel);
  }
  EXPECT_TRUE(h.entries().empty());  // upkeep writes no Activity
}

TEST_F(UpkeepTest, WhoGoesQuietAndWhoIsLeftAlone) {
  returnDays(3);
  // One day over the limit of 3, so whatever does not come back below was held by something other
  // than its age.
  const double due = 4 * kDay;
  waiting("noreply", due, "no-reply@shop.com");
  waiting("aside", due, "aside@x.org");
  waiting("once", due, "once@x.org");
  waiting("kept", due, "kept@x.org");
  // The fyi rules for aside and once differ in their number, 2 against 1, and only the one with 2
  // keeps its sender quiet. The needsYou rule for kept does not hold it back either.
  h.store.saveAll(
      std::vector<SenderRule>{SenderRule("aside@x.org", ConversationState::fyi, 2, h.now()),
                              SenderRule("once@x.org", ConversationState::fyi, 1, h.now()),
                              SenderRule("kept@x.org", ConversationState::needsYou, 1, h.now())});
  // waiting() has already saved the row and returns a copy, so the flags set from here on reach
  // upkeep only through the saveAll below.
  auto trashed = waiting("trashed", due);
  trashed.trashed = true;
  auto archived = waiting("archived", due);
  archived.archived = true;
  auto snoozed = waiting("snoozed", due);
  snoozed.snoozedUntil = addSeconds(h.now(), kDay);
  auto woke = waiting("woke", due);
  // A snooze that ended 60 seconds ago no longer holds the conversation back, unlike the one above
  // that still has a day to run.
  woke.snoozedUntil = addSeconds(h.now(), -60);
  auto noSince = waiting("nosince", due);
  noSince.waitingSince.reset();
  h.store.saveAll(std::vector<Conversation>{trashed, archived, snoozed, woke, noSince});

  const auto back = ws().returnWaiting(h.now());
  std::set<std::string> ids;
  for (const auto& c : back) ids.insert(c.id);
  // Comparing sets keeps the test independent of the order of the result. The two quiet senders
  // are missing from it although their conversations change too.
  EXPECT_EQ(ids, (std::set<std::string>{"once", "kept", "woke"}));
  // Quiet conversations move to fyi without a new reason or rule. Their waitingSince is cleared,
  // so the wait is over for them as well.
  for (const auto* id : {"noreply", "aside"}) {
    SCOPED_TRACE(id);
    const auto c = h.conversation(id);
    EXPECT_EQ(c.state, ConversationState::fyi);
    EXPECT_EQ(c.sortRule, "ownerWroteLast");
    EXPECT_EQ(c.reason, "Earlier reason");
    EXPECT_FALSE(c.waitingSince);
  }
  for (const auto* id : {"trashed", "archived", "snoozed", "nosince"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.conversation(id).state, ConversationState::waiting);
  }
}

// A conversation that got an answer or that the owner moved is no longer due, and its new
// state, snippet and reason stand.
TEST_F(UpkeepTest, ConversationsNoLongerDueAreLeftAlone) {
  // All three have waited 2 days against a limit of 1. The untouched one proves that the call does
  // bring back what is due.
  returnDays(1);
  waiting("answered", 2 * kDay);
  waiting("moved", 2 * kDay);
  waiting("plain", 2 * kDay);
  auto c = h.conversation("answered");
  c.state = ConversationState::needsYou;
  c.waitingSince.reset();
  c.snippet = "Yes, noon works";
  auto moved = h.conversation("moved");
  // The moved conversation keeps its old waitingSince, so the state alone has to take it off the
  // list.
  moved.state = ConversationState::done;
  moved.stateSetBy = Actor::user();
  h.store.saveAll(std::vector<Conversation>{c, moved});
  const auto back = ws().returnWaiting(h.now());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "plain");
  EXPECT_EQ(h.conversation("answered").snippet, "Yes, noon works");
  EXPECT_EQ(h.conversation("answered").reason, "Earlier reason");
  EXPECT_EQ(h.conversation("moved").state, ConversationState::done);
}

TEST_F(UpkeepTest, ExpiresTimelineRowsOfEarlierDays) {
  UErrorCode status = U_ZERO_ERROR;
  // createInstance takes ownership of the time zone, and the unique_ptr owns the calendar.
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone("Europe/Berlin"), icu::Locale("de_DE"), status));
  ASSERT_TRUE(U_SUCCESS(status));
  auto wall = [&](int day, int hour, int minute) {
    // clear() also drops the milliseconds, which set() does not touch. Months count from 0, so
    // this is January, and getTime() answers in milliseconds.
    cal->clear();
    cal->set(2027, 0, day, hour, minute, 0);
    UErrorCode s = U_ZERO_ERROR;
    return dateFromSeconds(cal->getTime(s) / 1000.0);
  };
  auto row = [&](const std::string& id, std::optional<Date> at, bool resolved = false) {
    TodayItem t(id, SourceKind::agent, id, id, "", std::nullopt, "needs", std::nullopt, h.now(),
                Actor::user());
    t.at = at;
    t.resolved = resolved;
    h.store.save(t);
  };
  // The day border must come from the calendar's zone. In Berlin these two rows lie on the 14th
  // and the 15th, but in UTC they are 22:30 and 23:10 on the 14th, and neither would be from an
  // earlier day.
  row("yesterday", wall(14, 23, 30));
  row("today", wall(15, 0, 10));
  row("untimed", std::nullopt);
  // Just after midnight on the 15th (Berlin).
  ws().expireTimelineItems(wall(15, 0, 20), *cal);
  EXPECT_TRUE(h.store.get<TodayItem>("yesterday")->resolved);
  EXPECT_FALSE(h.store.get<TodayItem>("today")->resolved);
  // A row without a time belongs to no day, so it does not expire.
  EXPECT_FALSE(h.store.get<TodayItem>("untimed")->resolved);
  // Before midnight yesterday's row stays open.
  row("late", wall(15, 23, 0));
  // The row is 59 minutes past its time but still on the same day, so it stays open. wall() clears
  // the calendar before each use, so nothing left in it by the first call matters.
  ws().expireTimelineItems(wall(15, 23, 59), *cal);
  EXPECT_FALSE(h.store.get<TodayItem>("late")->resolved);
}

TEST_F(UpkeepTest, BackfillOnce) {
  auto make = [&](const std::string& id, ConversationState state, Actor by, bool unsubscribe) {
    auto c = h.addConversation(id, "acc", "Hello", state, {Person("", id + "@x.org")});
    c.stateSetBy = std::move(by);
    c.lastMessageAt = h.at(-kDay);
    h.store.save(c);
    // The body is the only text that differs between the two kinds of mail, so the unsubscribe
    // sentence decides between fromPerson and unsubscribeText.
    Message m("m-" + id, id, "acc", "p-" + id, std::nullopt, {}, Person("", id + "@x.org"),
              {Person("", "me@example.com")}, {}, h.at(-kDay), "Hello",
              unsubscribe ? "Click here to unsubscribe from these emails." : "Can we meet?",
              std::nullopt, {}, false, std::nullopt);
    h.store.save(m);
    return c;
  };
  make("wait", ConversationState::waiting, Actor::rule("Norl"), false);
  make("person", ConversationState::needsYou, Actor::rule("Norl"), false);
  make("bulk", ConversationState::needsYou, Actor::rule("Norl"), true);
  make("quiet", ConversationState::fyi, Actor::rule("Norl"), false);
  make("owners", ConversationState::needsYou, Actor::user(), true);
  make("done", ConversationState::done, Actor::rule("Norl"), true);
  // This one would get the same rule as bulk, but a reason is already there.
  auto reasoned = make("reasoned", ConversationState::needsYou, Actor::rule("Norl"), true);
  reasoned.reason = "Asked you a question";
  h.store.save(reasoned);

  ws().backfillWhoseTurn();
  EXPECT_EQ(h.conversation("wait").sortRule, "ownerWroteLast");
  // The wait is dated from the last message, not from the moment of the backfill.
  EXPECT_EQ(h.conversation("wait").waitingSince, h.at(-kDay));
  EXPECT_EQ(h.conversation("person").sortRule, "fromPerson");
  EXPECT_EQ(h.conversation("person").state, ConversationState::needsYou);
  const auto bulk = h.conversation("bulk");
  EXPECT_EQ(bulk.state, ConversationState::fyi);
  EXPECT_EQ(bulk.sortRule, "unsubscribeText");
  EXPECT_TRUE(bulk.kindLabel);
  // Each is skipped for its own cause: already fyi, set by the owner, done, or already carrying a
  // reason.
  for (const auto* id : {"quiet", "owners", "done", "reasoned"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(h.conversation(id).sortRule);
  }
  EXPECT_EQ(h.conversation("owners").state, ConversationState::needsYou);
  EXPECT_EQ(h.store.value("backfill:whose-turn:1"), "1");

  // A second start changes nothing.
  auto again = h.conversation("quiet");
  // In this state the conversation would now qualify just as person did, so a missing rule
  // afterwards shows that the stored marker stopped the second run.
  again.state = ConversationState::needsYou;
  h.store.save(again);
  ws().backfillWhoseTurn();
  EXPECT_FALSE(h.conversation("quiet").sortRule);
}

// The backfill reads every candidate's messages before it saves: a change the owner or an agent
// makes meanwhile (here a note, rewritten over and over) must survive it.
TEST_F(UpkeepTest, BackfillKeepsChangesMadeMeanwhile) {
  constexpr int kConversations = 300;
  for (int i = 0; i < kConversations; ++i) {
    const std::string id = "b" + std::to_string(i);
    h.addConversation(id, "acc", "Hello", ConversationState::needsYou, {Person("", "ann@x.org")});
    h.addMessage("m" + id, id, Person("Ann", "ann@x.org"), {Person("", "me@example.com")}, -kDay,
                 false);
  }
  std::atomic<bool> done = false;
  std::atomic<int> rounds = 0;
  std::thread writer([&] {
    // The condition is checked only between rounds, so the last round is always complete. The
    // second part makes the writer do at least one more round after the one the test waits for.
    while (!done || rounds < 2) {
      const std::string note = std::to_string(rounds.load() + 1);
      for (int i = 0; i < kConversations; ++i)
        h.store.update<Conversation>("b" + std::to_string(i),
                                     [&](Conversation& c) { c.note = note; });
      // Counted up after the round, so the number equals the note just written: the first round
      // writes "1" and then sets rounds to 1.
      ++rounds;
    }
  });
  while (rounds < 1) std::this_thread::yield();
  // The writer has finished one round and goes on, so its updates run alongside the backfill.
  ws().backfillWhoseTurn();
  done = true;
  writer.join();

  for (int i = 0; i < kConversations; ++i) {
    const auto c = h.conversation("b" + std::to_string(i));
    // If the backfill saved back a whole row it had read earlier, after the writer's last pass
    // over it, the note would show a lower number. The rule checked next proves the other
    // direction, that the writer did not wipe what the backfill set.
    ASSERT_EQ(c.note, std::to_string(rounds.load())) << c.id;
    EXPECT_EQ(c.sortRule, "fromPerson");
  }
}

// A store from before the rules were kept: the start hands the backfill to a thread of its own
// and returns; a quit in the middle of it ends it between two batches, keeping what those saved,
// and the next start goes on from there to the end.
TEST(BackfillAtStart, RunsAwayFromTheStartAndAQuitStopsItAndTheNextStartResumes) {
  // mkdtemp writes the real name over the X characters, so it needs a string it can change.
  std::string folder = (std::filesystem::temp_directory_path() / "norl-backfill-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // Declared before the harness blocks, so the folder goes only after they end, and also when an
  // ASSERT leaves the test early.
  struct Cleanup {
    std::string folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  const std::string path = folder + "/norl.sqlite";
  // Two batches before the quit leave one full batch and 20 more for the next start.
  constexpr int kConversations = 3 * static_cast<int>(Workspace::kBackfillBatch) + 20;
  {
    WorkspaceHarness h(path);
    h.addAccount("acc", "me@example.com");
    std::vector<Conversation> conversations;
    std::vector<Message> messages;
    for (int i = 0; i < kConversations; ++i) {
      const std::string id = "c" + std::to_string(i);
      // One second apart with c0 the newest, which fixes the order in which the batches must take
      // them.
      Conversation c(id, "acc", "t-" + id, "Hello", {Person("", "ann@x.org")}, "snippet", h.at(-i),
                     true, ConversationState::needsYou, Actor::rule("Norl"), {}, false, 1, false);
      conversations.push_back(std::move(c));
      messages.emplace_back("m" + id, id, "acc", "p-" + id, std::nullopt,
                            std::vector<std::string>{}, Person("Ann", "ann@x.org"),
                            std::vector<Person>{Person("", "me@example.com")},
                            std::vector<Person>{}, h.at(-i), "Hello", "Can we meet?", std::nullopt,
                            std::vector<AttachmentRef>{}, false, std::nullopt);
    }
    h.store.saveAll(conversations);
    h.store.saveAll(messages);
  }
  auto ruled = [](WorkspaceHarness& h) {
    int n = 0;
    for (const auto& c : h.store.all<Conversation>())
      if (c.sortRule == "fromPerson") ++n;
    return n;
  };

  const auto starter = std::this_thread::get_id();
  {
    WorkspaceHarness h(path);
    std::mutex mutex;
    // The _any variant is needed because only it can wait on a stop token.
    std::condition_variable_any cv;
    int batches = 0;
    std::vector<std::thread::id> ranOn;
    SyncChores chores = h.workspace->syncChores();
    // The second batch waits for the quit, as a long backfill would still be running then.
    chores.backfillWhoseTurn = [&, step = chores.backfillWhoseTurn](std::stop_token stop) {
      // The batch runs before the mutex is taken, so the lock covers only the bookkeeping.
      const bool more = step(stop);
      std::unique_lock guard(mutex);
      ranOn.push_back(std::this_thread::get_id());
      if (++batches == 2) {
        cv.notify_all();
        // The predicate is never true, so the wait ends with the stop request or after 30 seconds.
        // It releases the mutex meanwhile, which lets the test thread see that batches is 2.
        cv.wait_for(guard, stop, std::chrono::seconds(30), [] { return false; });
      }
      return more;
    };
    // Declared after the mutex, the counter and the list that the wrapped chore refers to, so it
    // is destroyed before them.
    SyncEngine engine(h.store, h.registry, chores);
    engine.start();
    {
      std::unique_lock guard(mutex);
      ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return batches == 2; }));
      EXPECT_NE(ranOn.front(), starter) << "the start ran the backfill itself";
    }
    engine.stop();  // the quit
    EXPECT_EQ(batches, 2) << "no batch after the quit";
    // The marker is missing after a run that was cut short, which is what lets the next start
    // continue.
    EXPECT_FALSE(h.store.value("backfill:whose-turn:1"));
    EXPECT_EQ(ruled(h), 2 * Workspace::kBackfillBatch) << "what the batches saved stays";
    // Newest first: the newest conversations got theirs.
    EXPECT_EQ(h.conversation("c0").sortRule, "fromPerson");
    EXPECT_FALSE(h.conversation("c" + std::to_string(kConversations - 1)).sortRule);
  }
  {
    WorkspaceHarness h(path);
    // The capture has to exist before the engine starts, or the line could be logged unseen.
    LogCapture log;
    SyncEngine engine(h.store, h.registry, h.workspace->syncChores());
    engine.start();
    // The backfill runs on another thread, so the store may be read only once that work is
    // finished.
    EXPECT_TRUE(engine.upkeep().waitUntilIdle());
    EXPECT_EQ(h.store.value("backfill:whose-turn:1"), "1");
    EXPECT_EQ(ruled(h), kConversations);
    // The total covers both runs: the two batches from before the quit are in the number as well.
    EXPECT_TRUE(log.contains("Whose turn: " + std::to_string(kConversations) +
                             " earlier conversations got a rule"));
    engine.stop();
  }
}

// The sync engine reaches the upkeep through the chores the workspace hands it.
TEST_F(UpkeepTest, ChoresCallTheWorkspace) {
  returnDays(1);
  waiting("c1", 2 * kDay);
  TodayItem row("t1", SourceKind::agent, "t1", "t1", "", std::nullopt, "needs", std::nullopt,
                h.now(), Actor::user());
  // Two full days back is an earlier day at whatever hour now falls.
  row.at = h.at(-2 * kDay);
  h.store.save(row);
  const SyncChores chores = ws().syncChores();
  // The chore does one batch per call and returns true while there is more. An empty stop token
  // can never ask it to stop.
  while (chores.backfillWhoseTurn({})) {
  }
  EXPECT_EQ(h.store.value("backfill:whose-turn:1"), "1");
  chores.returnWaiting(h.now(), {});
  EXPECT_EQ(h.conversation("c1").state, ConversationState::needsYou);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone("UTC"), icu::Locale("en_GB"), status));
  chores.expireTimelineItems(h.now(), *cal);
  EXPECT_TRUE(h.store.get<TodayItem>("t1")->resolved);
  // No check follows these two calls, but an exception from either would fail the test.
  chores.recoverInterruptedSends();
  chores.processOutbox();
}

}  // namespace
}  // namespace norl
