#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/store/EarlierSearchIndex.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/store/search/People.h"
#include "core/triage/SearchQuery.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

Conversation mail(const std::string& id, const std::string& subject,
                  const Person& who = Person("Bo", "bo@example.test")) {
  return Conversation(id, "a1", "t-" + id, subject, {who}, "", dateFromSeconds(1000), false,
                      ConversationState::needsYou, Actor::rule("Norl"), std::vector<std::string>{},
                      false, 1, false);
}

// Holds the rebuild before a chosen batch until released, and tells when the new index is whole.
struct RebuildGate {
  std::mutex mutex;
  std::condition_variable changed;
  int batches = 0;
  int holdAt = 0;  // the batch held (1 is the first)
  int stopAt = 0;  // the batch the rebuild stops before, as at a closing
  bool released = false;
  bool whole = false;

  bool step(bool done) {
    std::unique_lock guard(mutex);
    if (done) {
      whole = true;
    } else if (++batches == holdAt) {
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    changed.notify_all();
    return batches != stopAt;
  }
  void waitHeld() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return batches >= holdAt; });
  }
  void release() {
    std::lock_guard guard(mutex);
    released = true;
    changed.notify_all();
  }
  void waitWhole() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return whole; });
  }
};

class SearchRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("norl-rebuild-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = (folder / "norl.sqlite").string();
  }
  void TearDown() override {
    NorlStore::onSearchRebuildBatch(nullptr);
    NorlStore::onOldSearchIndexStep(nullptr);
    fs::remove_all(folder);
  }
  std::vector<std::string> ids(NorlStore& store, const std::string& query) {
    return store.searchIds(Conversation::kind, query, 10);
  }
  std::vector<std::string> from(NorlStore& store, const std::string& line) {
    std::vector<std::string> out;
    for (const Conversation& c : SearchQuery::parse(line).run(store, 10)) out.push_back(c.id);
    return out;
  }
  void makeIndexTheOldWay() { test::makeSearchIndexTheOldWay(path); }

  fs::path folder;
  std::string path;
  FixedClock clock{dateFromSeconds(0)};
  ManualMainQueue queue{clock};
};

// A store whose index an earlier program made is indexed again once, in the background: searches
// answer from the old index meanwhile, writes made meanwhile reach the new one, and the progress
// is told until the new one takes the old one's place.
TEST_F(SearchRebuildTest, AStoreOfAnEarlierVersionIsIndexedAgainWhileSearchesAnswer) {
  constexpr int kFillers = 6000;  // more than one batch
  {
    NorlStore store(path, queue);
    store.transaction([&] {
      store.save(mail("first", "关于明天会议的安排", Person("Olga", "olga@old.example")));
      for (int i = 0; i < kFillers; ++i)
        store.save(mail("f" + std::to_string(i), "Weekly report " + std::to_string(i)));
      store.save(mail("last", "请查收附件中的发票", Person("Pat", "pat@old.example")));
    });
  }
  makeIndexTheOldWay();
  const std::optional<std::string> olga = store_detail::personKey("olga");
  const NorlStore::RowSort top{std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<double>::infinity()};

  RebuildGate gate;
  gate.holdAt = 2;
  NorlStore::onSearchRebuildBatch([&](bool whole) { return gate.step(whole); });
  {
    NorlStore store(path, queue);
    gate.waitHeld();
    // The old index answers: a run's first word, not one inside it.
    EXPECT_EQ(ids(store, "关于明天会议的安排"), std::vector<std::string>{"first"});
    EXPECT_TRUE(ids(store, "会议").empty());
    EXPECT_EQ(ids(store, "report").size(), 10u);
    // Participants are found through the full-text index until their own index is whole.
    EXPECT_FALSE(store.conversationsOfPerson(*olga, top, 10));
    EXPECT_EQ(from(store, "from:olga"), std::vector<std::string>{"first"});
    const std::optional<double> progress = store.searchIndexProgress();
    ASSERT_TRUE(progress);
    EXPECT_GT(*progress, 0.0);
    EXPECT_LT(*progress, 1.0);
    // Written while the new index is made: one it went past, one it has yet to reach.
    store.save(mail("first", "新的会议时间", Person("Pat", "pat@old.example")));
    store.save(mail("last", "另一份发票附件", Person("Olga", "olga@old.example")));
    gate.release();
    gate.waitWhole();
    EXPECT_FALSE(store.searchIndexProgress());
    const auto named = store.conversationsOfPerson(*olga, top, 10);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(store.documentsOfRows<Conversation>({named->front().row}).front().id, "last");
    EXPECT_EQ(from(store, "from:pat"), std::vector<std::string>{"first"});
    EXPECT_EQ(ids(store, "会议"), std::vector<std::string>{"first"});
    EXPECT_EQ(ids(store, "时间"), std::vector<std::string>{"first"});
    EXPECT_TRUE(ids(store, "安排").empty());
    EXPECT_EQ(ids(store, "发票"), std::vector<std::string>{"last"});
    EXPECT_TRUE(ids(store, "请查收").empty());
    EXPECT_EQ(ids(store, "report").size(), 10u);
  }
  RawDb(path).expectWhole();
  // Once: a store opened again keeps the new index, neither made again in the background nor
  // at its opening.
  gate.whole = false;
  LogCapture log;
  NorlStore store(path, queue);
  EXPECT_FALSE(log.contains("Rebuilding the search index")) << "made again at the opening";
  EXPECT_FALSE(store.searchIndexProgress());
  EXPECT_EQ(ids(store, "会议"), std::vector<std::string>{"first"});
  EXPECT_FALSE(gate.whole);
}

// A rebuild stopped by the store's closing goes on from where it stopped at the next opening.
TEST_F(SearchRebuildTest, AStoppedRebuildGoesOnAtTheNextOpening) {
  {
    NorlStore store(path, queue);
    store.transaction([&] {
      store.save(mail("first", "关于明天会议的安排"));
      for (int i = 0; i < 6000; ++i)
        store.save(mail("f" + std::to_string(i), "Weekly report " + std::to_string(i)));
    });
  }
  makeIndexTheOldWay();
  RebuildGate gate;
  gate.holdAt = 2;
  gate.stopAt = 2;
  NorlStore::onSearchRebuildBatch([&](bool whole) { return gate.step(whole); });
  {
    NorlStore store(path, queue);
    gate.waitHeld();
    gate.release();
  }
  EXPECT_FALSE(gate.whole);
  gate.holdAt = 0;
  gate.stopAt = 0;
  {
    NorlStore store(path, queue);
    gate.waitWhole();
    EXPECT_EQ(ids(store, "会议"), std::vector<std::string>{"first"});
    EXPECT_EQ(ids(store, "report").size(), 10u);
  }
  RawDb(path).expectWhole();
}

// Rows of the tables an index the new one replaced is put aside as.
int64_t oldRows(RawDb& raw) {
  int64_t rows = 0;
  for (const char* sql :
       {"SELECT count(*) FROM search_old_data WHERE id>10", "SELECT count(*) FROM search_old_idx",
        "SELECT count(*) FROM search_old_docsize", "SELECT count(*) FROM search_people_old"})
    rows += std::stoll(raw.column(sql).at(0));
  return rows;
}

// The index the new one replaced (and its participants' table) is emptied a step at a time
// after it, each step its own transaction: a closing during that waits for the step under way
// only, and the next opening goes on from where it stopped until the tables are gone.
TEST_F(SearchRebuildTest, TheReplacedIndexIsRemovedInStepsThatAClosingStopsBetween) {
  {
    NorlStore store(path, queue);
    store.transaction([&] {
      store.save(mail("first", "关于明天会议的安排", Person("Olga", "olga@old.example")));
      for (int i = 0; i < 6000; ++i)
        store.save(mail("f" + std::to_string(i), "Weekly report " + std::to_string(i)));
    });
  }
  makeIndexTheOldWay();
  int64_t before = 0;
  {
    // A participants' table of the version before (a row for each word of each conversation),
    // replaced with the index.
    RawDb raw(path);
    raw.exec(std::string("CREATE TABLE search_people(term TEXT NOT NULL, sort REAL NOT NULL, row "
                         "INTEGER NOT NULL, PRIMARY KEY (term, sort, row)) WITHOUT ROWID") +
             "; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
             "INSERT INTO search_people SELECT 'w' || i, i, i FROM n;");
    before = std::stoll(raw.column("SELECT count(*) FROM search_data WHERE id>10").at(0)) +
             std::stoll(raw.column("SELECT count(*) FROM search_idx").at(0)) +
             std::stoll(raw.column("SELECT count(*) FROM search_docsize").at(0)) + 3000;
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  int steps = 0;
  bool removed = false;
  // The third step waits for the closing's stop.
  NorlStore::onOldSearchIndexStep([&](std::stop_token stop, bool done) {
    std::unique_lock guard(mutex);
    if (done) removed = true;
    if (!done && ++steps == 3) {
      changed.notify_all();
      changed.wait(guard, stop, [] { return false; });
    }
    changed.notify_all();
  });
  {
    NorlStore store(path, queue);
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return steps == 3; });
    // The new index answers already.
    EXPECT_EQ(ids(store, "会议"), std::vector<std::string>{"first"});
  }
  EXPECT_FALSE(removed);
  {
    RawDb raw(path);
    const int64_t left = oldRows(raw);
    EXPECT_GT(left, 0);
    EXPECT_LT(left, before);
    raw.expectWhole();
  }

  steps = -1000;
  LogCapture log;
  {
    NorlStore store(path, queue);
    {
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return removed; });
    }
    EXPECT_EQ(ids(store, "会议"), std::vector<std::string>{"first"});
    EXPECT_EQ(ids(store, "report").size(), 10u);
    EXPECT_EQ(from(store, "from:olga"), std::vector<std::string>{"first"});
  }
  EXPECT_FALSE(log.contains("Rebuilding the search index")) << "made again at the opening";
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name LIKE '%old%'"),
            std::vector<std::string>{});
  raw.expectWhole();
}

// Participants' tables of this layout replaced by a later rebuild (words cut otherwise) go too,
// their map emptied a step at a time by its own key.
TEST_F(SearchRebuildTest, ReplacedParticipantsTablesOfThisLayoutAreRemoved) {
  {
    NorlStore store(path, queue);
    store.transaction([&] {
      for (int i = 0; i < 1500; ++i)
        store.save(mail("p" + std::to_string(i), "Note",
                        Person("Person " + std::to_string(i), std::to_string(i) + "@p.example")));
    });
  }
  {
    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT count(*) FROM search_people"), std::vector<std::string>{"1500"});
    raw.exec(
        "UPDATE kv SET value=replace(value, ' words ', ' words 0') WHERE key='store:searchIndex'");
  }
  std::mutex mutex;
  std::condition_variable_any changed;
  bool removed = false;
  NorlStore::onOldSearchIndexStep([&](std::stop_token, bool done) {
    std::lock_guard guard(mutex);
    removed = removed || done;
    changed.notify_all();
  });
  {
    NorlStore store(path, queue);
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return removed; });
    EXPECT_EQ(from(store, "from:1499@p.example"), std::vector<std::string>{"p1499"});
  }
  NorlStore::onOldSearchIndexStep(nullptr);
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name LIKE '%old%'"),
            std::vector<std::string>{});
  EXPECT_EQ(raw.column("SELECT count(*) FROM search_people"), std::vector<std::string>{"1500"});
  raw.expectWhole();
}

}  // namespace
}  // namespace norl
