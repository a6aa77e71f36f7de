#include <gtest/gtest.h>

#include <filesystem>

#include "core/models/Conversation.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

template <class T>
std::vector<std::string> unfinishedIdsOf(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

// What the store lists must be exactly what reading the whole kind and filtering gave, in the same
// order (ties of the sort key included), over a file store so the pooled read connections run it.
class UnfinishedItems : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("norl-unfinished-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
  }
  void TearDown() override {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  FixedClock clock{dateFromSeconds(1000)};
  ManualMainQueue queue{clock};
  std::filesystem::path dir;
  std::unique_ptr<NorlStore> store;
};

TEST_F(UnfinishedItems, OutboxItemsNotSentOrCancelledNewestFirst) {
  const std::vector<std::pair<std::string, OutboxStatus>> cases = {
      {"waiting", OutboxStatus::waiting}, {"held", OutboxStatus::held},
      {"sending", OutboxStatus::sending}, {"sent", OutboxStatus::sent},
      {"failed", OutboxStatus::failed},   {"cancelled", OutboxStatus::cancelled}};
  std::vector<OutboxItem> items;
  for (size_t i = 0; i < cases.size(); ++i) {
    OutboxItem o;
    o.id = cases[i].first;
    o.status = cases[i].second;
    // Two share each queue time: their order is the store's own.
    o.queuedAt = dateFromSeconds(static_cast<double>(i / 2));
    items.push_back(o);
  }
  store->saveAll(items);
  // Rows that say nothing of being finished are listed, as reading the kind lists them (decoding
  // then drops them: neither is an item).
  store->saveRows("outbox", {NorlStore::Row{"junk", std::nullopt, 9, "not json"},
                             NorlStore::Row{"bare", std::nullopt, 8, "{}"}});

  std::vector<std::string> expected;
  for (const OutboxItem& o : store->all<OutboxItem>(true))
    if (o.status != OutboxStatus::sent && o.status != OutboxStatus::cancelled)
      expected.push_back(o.id);
  EXPECT_EQ(unfinishedIdsOf(store->unfinished<OutboxItem>()), expected);
  EXPECT_EQ(store->unfinishedData("outbox").size(), expected.size() + 2);  // the two rows above
  EXPECT_EQ(expected, (std::vector<std::string>{"failed", "sending", "held", "waiting"}));

  // A change of status moves an item out of the list and back.
  items[0].status = OutboxStatus::sent;
  store->save(items[0]);
  items[3].status = OutboxStatus::failed;
  store->save(items[3]);
  EXPECT_EQ(unfinishedIdsOf(store->unfinished<OutboxItem>()),
            (std::vector<std::string>{"failed", "sent", "sending", "held"}));
}

TEST_F(UnfinishedItems, TodayItemsNotResolvedNewestFirst) {
  std::vector<TodayItem> items;
  for (int i = 0; i < 6; ++i) {
    TodayItem t("t" + std::to_string(i), SourceKind::agent, "", "Title", "", std::nullopt, "",
                std::nullopt, dateFromSeconds(i / 2), Actor::user());
    t.resolved = i % 3 == 1;
    items.push_back(t);
  }
  store->saveAll(items);
  // Other kinds are never listed.
  OutboxItem o;
  o.id = "o";
  store->save(o);

  EXPECT_EQ(unfinishedIdsOf(store->unfinished<TodayItem>()),
            (std::vector<std::string>{"t5", "t3", "t2", "t0"}));
  items[5].resolved = true;
  items[1].resolved = false;
  store->saveAll(std::vector<TodayItem>{items[5], items[1]});
  EXPECT_EQ(unfinishedIdsOf(store->unfinished<TodayItem>()),
            (std::vector<std::string>{"t3", "t2", "t1", "t0"}));
}

// What the snooze pass reads: the conversations whose snooze ends by then (archived, trashed
// and waiting ones too), and those waiting for an answer in the inbox, not snoozed, since then or
// before; soonest first, and the soonest time after a moment for its sleep.
TEST_F(UnfinishedItems, ConversationsThatCanWakeSoonestFirst) {
  struct Case {
    const char* id;
    ConversationState state;
    std::optional<double> snoozedUntil;
    std::optional<double> waitingSince;
    bool archived = false;
    bool trashed = false;
  };
  using S = ConversationState;
  const std::vector<Case> cases = {
      {"snoozed", S::fyi, 100, {}},
      {"snoozed archived", S::needsYou, 200, {}, true},
      {"snoozed trashed", S::needsYou, 300, {}, false, true},
      {"snoozed while waiting", S::waiting, 150, 10},
      {"snoozed later", S::fyi, 900, {}},
      {"waiting", S::waiting, {}, 50},
      {"waiting since later", S::waiting, {}, 400},
      {"waiting archived", S::waiting, {}, 20, true},
      {"waiting trashed", S::waiting, {}, 20, false, true},
      {"answered, its wait kept", S::needsYou, {}, 5},
      {"plain", S::needsYou, {}, {}},
  };
  std::vector<Conversation> conversations;
  for (const Case& c : cases) {
    Conversation x(c.id, "a", std::string("t-") + c.id, "Subject", {}, "", dateFromSeconds(1),
                   false, c.state, Actor::rule("Norl"), {}, false, 1, false);
    if (c.snoozedUntil) x.snoozedUntil = dateFromSeconds(*c.snoozedUntil);
    if (c.waitingSince) x.waitingSince = dateFromSeconds(*c.waitingSince);
    x.archived = c.archived;
    x.trashed = c.trashed;
    conversations.push_back(x);
  }
  store->saveAll(conversations);
  // A row that is not JSON is written, and never listed.
  store->saveRows("conversation", {NorlStore::Row{"junk", std::nullopt, 9, "not json"}});
  const auto ids = [&](NorlStore::Wake wake, double until) {
    return unfinishedIdsOf(store->conversationsToWake(wake, dateFromSeconds(until)));
  };
  using W = NorlStore::Wake;
  EXPECT_EQ(ids(W::snooze, 500), (std::vector<std::string>{"snoozed", "snoozed while waiting",
                                                           "snoozed archived", "snoozed trashed"}));
  EXPECT_EQ(ids(W::snooze, 99), std::vector<std::string>{});
  EXPECT_EQ(ids(W::wait, 300), std::vector<std::string>{"waiting"});
  EXPECT_EQ(ids(W::wait, 400), (std::vector<std::string>{"waiting", "waiting since later"}));
  EXPECT_EQ(store->nextWake(W::snooze, dateFromSeconds(300)), dateFromSeconds(900));
  EXPECT_EQ(store->nextWake(W::wait, dateFromSeconds(50)), dateFromSeconds(400));
  EXPECT_EQ(store->nextWake(W::wait, dateFromSeconds(400)), std::nullopt);

  // Woken, it leaves the list; snoozed by another program, it is listed, SQLite keeps the index.
  conversations[0].snoozedUntil.reset();
  store->save(conversations[0]);
  RawDb(dir / "norl.sqlite")
      .exec(
          "UPDATE docs SET data=json_set(CAST(data AS TEXT),'$.snoozedUntil',120.0) WHERE "
          "id='plain'");
  EXPECT_EQ(ids(W::snooze, 120), (std::vector<std::string>{"plain"}));
}

}  // namespace
}  // namespace norl
