/*
 * Checks that DemoData::remove() takes the sample workspace out of a store and gives the owner's
 * settings back. In the main case addOwnersRecords() fills in the owner's side, near misses
 * included, then seeding runs, then addSampleModeRecords() adds what can appear while sample mode
 * is on. That order matters, because the switches in force before seeding are the ones removal has
 * to restore. The other cases cover seeding twice, a store that was never seeded, and a deletion
 * that fails and is tried again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/demo/DemoFixture.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Handoff.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"

namespace norl::demo_test {
namespace {

// Sorted so the expectations do not depend on the order the store returns. The order is by byte,
// capitals before small letters, which is why "T-upper" stands before "src.github.7" in the
// expected list. Duplicates are kept and would fail a comparison.
template <class T>
std::vector<std::string> recordIds(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Each case calls the helpers it needs itself: the first uses both, the never-seeded one only the
// owner's records, the other two neither.
class DemoRemoveTest : public DemoTest {
 protected:
  Date now() const { return localTime(*ny, 2026, 12, 7, 9, 18); }

  // The owner's own workspace: one real account with mail and a calendar, an agent, a source
  // item, Activity, a hand-off and a sender rule.
  void addOwnersRecords() {
    Account gmail("acct-1", AccountKind::google, "owner@example.org", "Mail",
                  AccountColor::personal, AccountStatus::ok, now());
    store->save(gmail);
    Conversation c("conv-1", "acct-1", "thread-1", "Hello", {Person("Ann", "ann@example.org")},
                   "hi", now(), true, ConversationState::needsYou, Actor::user(), {}, false, 1,
                   false);
    store->save(c);
    store->save(Message("msg-1", "conv-1", "acct-1", "p-1", std::nullopt, {},
                        Person("Ann", "ann@example.org"), {}, {}, now(), "Hello", "hi",
                        std::nullopt, {}, false, std::nullopt));
    store->save(Draft("draft-1", "conv-1", "acct-1", {}, {}, "Re: Hello", "Sure", {}, Actor::user(),
                      clock));
    // A draft without a conversation: its account is its only link to the owner's records.
    store->save(Draft("draft-new", std::nullopt, "acct-1", {}, {}, "New", "text", {}, Actor::user(),
                      clock));
    store->save(ContextChip("chip-1", "conv-1", "calendar", "Call at 3", Actor::rule("Calendar")));
    store->save(CalendarInfo("cal-1", "acct-1", "primary", "Mine", AccountColor::personal, true,
                             CalendarSource::google));
    store->save(Event("ev-1", "cal-1", "p-ev", "Dentist", now(), addSeconds(now(), 3600), false, {},
                      std::nullopt, false));
    // The item carries its draft inside, so draft-out is not a Draft record of its own and the
    // expected draft list holds only draft-1 and draft-new.
    store->save(OutboxItem(
        "out-1",
        Draft("draft-out", "conv-1", "acct-1", {}, {}, "Re", "x", {}, Actor::user(), clock),
        Actor::user(), now(), OutboxStatus::waiting, std::nullopt, clock));
    store->save(AgentRecord("5f1c2d3e-0000-4000-8000-000000000001", "My Claude",
                            AgentClient::claudeCode, AgentLevel::draft, std::string(64, 'a'), false,
                            clock));
    // Differs from the "demo-" ids of the sample in its capital letter. Matching has to respect
    // case, which SQLite's LIKE by default does not, or this agent would go along with demo-extra.
    store->save(AgentRecord("Demo-upper", "Case differs", AgentClient::other, AgentLevel::read,
                            std::string(64, 'b'), false, clock));
    store->save(TodayItem("src.github.7", SourceKind::github, "7", "PR", "d", std::nullopt, "needs",
                          std::nullopt, now(), Actor::rule("GitHub")));
    // The same near miss for Today items: "T-" here against the "t-" of t-extra.
    store->save(TodayItem("T-upper", SourceKind::agent, "x", "Case differs", "d", std::nullopt,
                          "needs", std::nullopt, now(), Actor::user()));
    // own-3 and own-4 are the owner's doing but point at sample mail and a sample event, so they
    // go once those are removed. own-1 points at the owner's own mail, while own-2 and own-5 name
    // no subject, so these three stay.
    store->saveAll(std::vector<ActivityEntry>{
        ActivityEntry("own-1", now(), Actor::user(), ActivityKind::change, "You archived Hello",
                      "conversation:conv-1"),
        ActivityEntry("own-2", now(), Actor::user(), ActivityKind::change, "You changed settings"),
        ActivityEntry("own-3", now(), Actor::user(), ActivityKind::change, "You archived Data room",
                      "conversation:c-priya"),
        ActivityEntry("own-4", now(), Actor::user(), ActivityKind::change, "You moved Football",
                      "event:e-football"),
        ActivityEntry("own-5", now(),
                      Actor::agent("5f1c2d3e-0000-4000-8000-000000000001", "My Claude"),
                      ActivityKind::read, "My Claude searched mail"),
    });
    Handoff h("handoff-1", AgentClient::claudeCode, "Tidy up", {}, clock);
    store->save(h);
    store->save(SenderRule("news@example.org", ConversationState::fyi, 1, now()));
    // The value comes first, then the key: "cursor" is stored under "sync.acct-1".
    store->setValue(std::string("cursor"), "sync.acct-1");
  }

  // What sample mode adds beyond the seeded set: a new message and an outbox item of a sample
  // account, an extra agent and Today item matching the marks.
  void addSampleModeRecords() {
    // There is no conversation to follow, so removal has to find this draft by another mark, such
    // as its account demo-work.
    store->save(Draft("draft-demo-new", std::nullopt, "demo-work", {}, {}, "New", "text", {},
                      Actor::user(), clock));
    // The link to a sample account, demo-personal, sits in the draft the item carries, not in a
    // field of the item itself.
    store->save(OutboxItem("out-demo",
                           Draft("draft-demo-out", std::nullopt, "demo-personal", {}, {}, "x", "y",
                                 {}, Actor::user(), clock),
                           Actor::user(), now(), OutboxStatus::sent, std::nullopt, clock));
    store->save(Event("e-added", "cal-family", "", "Added in sample mode", now(), now(), false, {},
                      std::nullopt, false));
    store->save(AgentRecord("demo-extra", "Extra", AgentClient::other, AgentLevel::read, "demo",
                            false, clock));
    store->save(TodayItem("t-extra", SourceKind::agent, "x", "Extra", "d", std::nullopt, "needs",
                          std::nullopt, now(), Actor::user()));
    // e-added is not part of the seeded set, so a fixed list of seeded ids would leave this entry
    // behind.
    store->save(ActivityEntry("own-6", now(), Actor::user(), ActivityKind::change,
                              "You moved Added", "event:e-added"));
  }
};

TEST_F(DemoRemoveTest, RemovesTheSampleSetAndOnlyIt) {
  addOwnersRecords();
  // Set before seeding, so there is something to restore. Seeding turns Slack on, as checked
  // below, so finding it off at the end shows that the restore ran. The port is no source switch
  // and has to come through unchanged.
  store->updateSettings([](AppSettings& s) {
    s.sources.githubEnabled = true;
    s.sources.slackEnabled = false;
    s.serverPort = 5001;
  });
  DemoData::seed(*store, now(), *ny, clock);
  addSampleModeRecords();
  const AppSettings during = store->settings();
  EXPECT_TRUE(during.sources.slackEnabled && during.sources.granolaEnabled);

  DemoData::remove(*store);

  EXPECT_EQ(recordIds(store->all<Account>()), std::vector<std::string>{"acct-1"});
  EXPECT_EQ(recordIds(store->all<Conversation>()), std::vector<std::string>{"conv-1"});
  EXPECT_EQ(recordIds(store->all<Message>()), std::vector<std::string>{"msg-1"});
  EXPECT_EQ(recordIds(store->all<Draft>()), (std::vector<std::string>{"draft-1", "draft-new"}));
  EXPECT_EQ(recordIds(store->all<ContextChip>()), std::vector<std::string>{"chip-1"});
  EXPECT_EQ(recordIds(store->all<CalendarInfo>()), std::vector<std::string>{"cal-1"});
  EXPECT_EQ(recordIds(store->all<Event>()), std::vector<std::string>{"ev-1"});
  EXPECT_EQ(recordIds(store->all<OutboxItem>()), std::vector<std::string>{"out-1"});
  EXPECT_EQ(recordIds(store->all<AgentRecord>()),
            (std::vector<std::string>{"5f1c2d3e-0000-4000-8000-000000000001", "Demo-upper"}));
  EXPECT_EQ(recordIds(store->all<TodayItem>()),
            (std::vector<std::string>{"T-upper", "src.github.7"}));
  // The owner's entries about removed sample mail and events go with them; the rest stay.
  EXPECT_EQ(recordIds(store->all<ActivityEntry>()),
            (std::vector<std::string>{"own-1", "own-2", "own-5"}));
  EXPECT_EQ(store->all<Handoff>().size(), 1u);
  EXPECT_EQ(store->all<SenderRule>().size(), 1u);
  EXPECT_EQ(store->value("sync.acct-1"), "cursor");

  // Sample mode is off and the switches are the owner's again; the rest of the settings stay.
  const AppSettings s = store->settings();
  EXPECT_FALSE(s.demoMode);
  EXPECT_TRUE(s.sources.githubEnabled);
  EXPECT_FALSE(s.sources.slackEnabled || s.sources.granolaEnabled || s.sources.intercomEnabled);
  EXPECT_EQ(s.serverPort, 5001);
  EXPECT_TRUE(s.onboardingDone);
  // The saved switches must not outlive the restore: left behind, they could override the owner's
  // later choices at another removal.
  EXPECT_FALSE(store->value(DemoData::savedSwitchesKey));

  // A second removal finds nothing more.
  DemoData::remove(*store);
  EXPECT_EQ(store->all<Account>().size(), 1u);
  EXPECT_EQ(store->all<ActivityEntry>().size(), 3u);
  EXPECT_FALSE(store->settings().demoMode);
  // No saved switches are left by now, so a removal without them has to leave the current ones
  // alone.
  EXPECT_TRUE(store->settings().sources.githubEnabled);
}

// The second seeding finds the switches as the first one set them. If it saved those, removal
// would leave Granola and Slack on, since seeding turns both on. Expected instead is the state
// before the first: Intercom on, the other three off.
TEST_F(DemoRemoveTest, SeedingTwiceStillRestoresTheSwitchesFromBeforeTheFirst) {
  store->updateSettings([](AppSettings& s) { s.sources.intercomEnabled = true; });
  DemoData::seed(*store, now(), *ny, clock);
  DemoData::seed(*store, addSeconds(now(), 60), *ny, clock);
  DemoData::remove(*store);
  const SourceSettings s = store->settings().sources;
  EXPECT_TRUE(s.intercomEnabled);
  EXPECT_FALSE(s.granolaEnabled || s.githubEnabled || s.slackEnabled);
}

// Five entries remain here, against three after a seeded removal. own-3 and own-4 name sample ids,
// but the store holds no such mail or event to remove, so the reference alone must not cost the
// owner an entry.
TEST_F(DemoRemoveTest, AStoreWithoutSampleDataOnlyLosesSampleMode) {
  addOwnersRecords();
  DemoData::remove(*store);
  EXPECT_EQ(store->all<Account>().size(), 1u);
  EXPECT_EQ(store->all<Draft>().size(), 2u);
  EXPECT_EQ(store->all<ActivityEntry>().size(), 5u);
  EXPECT_EQ(store->all<AgentRecord>().size(), 2u);

  // With no settings stored at all, removal writes the defaults with sample mode off.
  auto empty = std::make_unique<NorlStore>(":memory:", queue);
  DemoData::remove(*empty);
  // Fetched by its key to show that a record was really written. ASSERT ends the case if it was
  // not, because the next line dereferences the result.
  ASSERT_TRUE(empty->get<AppSettings>("app"));
  EXPECT_FALSE(empty->get<AppSettings>("app")->demoMode);
  EXPECT_EQ(empty->settings().serverPort, AppSettings::kDefaultServerPort);
}

// A failed removal has to leave enough for a retry: both the sample mode flag and the saved
// switches must outlast the error.
TEST_F(DemoRemoveTest, AFailedDeletionStopsAndALaterCallFinishes) {
  // A file instead of memory, so that the raw connection below can open the same database and
  // plant a trigger in it.
  const fs::path file = dir / "remove.sqlite";
  store = std::make_unique<NorlStore>(file.string(), queue);
  store->updateSettings([](AppSettings& s) { s.sources.slackEnabled = true; });
  DemoData::seed(*store, now(), *ny, clock);
  RawDb raw(file);
  // Refuses each deletion of an event row and lets other kinds through. RAISE(ABORT) undoes the
  // failing statement and passes its text on, which arrives in the StoreError as "SQLite: kept".
  raw.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON docs WHEN OLD.kind = 'event' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  try {
    DemoData::remove(*store);
    // FAIL() returns from the test and throws nothing, so the catch below sees only what remove()
    // threw.
    FAIL() << "removal went through";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "SQLite: kept");
  }
  // Sample mode must not read as off while sample records remain. The two agents and three
  // accounts are the seeded ones, as this store has held no others.
  EXPECT_TRUE(store->settings().demoMode);
  EXPECT_EQ(store->all<AgentRecord>().size(), 2u);
  EXPECT_EQ(store->all<Account>().size(), 3u);

  raw.exec("DROP TRIGGER refuse;");
  DemoData::remove(*store);
  // The owner put no records into this store, so each kind has to come back empty.
  EXPECT_TRUE(store->all<Account>().empty());
  EXPECT_TRUE(store->all<Conversation>().empty());
  EXPECT_TRUE(store->all<Message>().empty());
  EXPECT_TRUE(store->all<Event>().empty());
  EXPECT_TRUE(store->all<CalendarInfo>().empty());
  EXPECT_TRUE(store->all<AgentRecord>().empty());
  EXPECT_TRUE(store->all<TodayItem>().empty());
  EXPECT_TRUE(store->all<ActivityEntry>().empty());
  const AppSettings s = store->settings();
  EXPECT_FALSE(s.demoMode);
  // Slack would be on with or without a restore. Granola in the next check is the telling one:
  // seeding turns it on, so finding it off shows that the saved switches survived the failed call
  // and were applied.
  EXPECT_TRUE(s.sources.slackEnabled);
  EXPECT_FALSE(s.sources.githubEnabled || s.sources.granolaEnabled || s.sources.intercomEnabled);
}

}  // namespace
}  // namespace norl::demo_test
