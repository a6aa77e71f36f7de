#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/store/search/People.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "core/util/Text.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

const Person kPeople[] = {
    Person("Ann Lee", "ann.lee@acme.example"),      Person("Anna Berg", "anna@berg.example"),
    Person("山田太郎", "taro@jp.example"),          Person("Işıl Kaya", "isil@tr.example"),
    Person("Jean-Luc Picard", "jl@bridge.example"), Person("Bob", "Bob.Smith@Vendor.example"),
};

// Each from: value and the people (indexes into kPeople) it names: a word of the name or the
// address begins with it.
const std::map<std::string, std::set<size_t>> kNamed = {
    {"ann", {0, 1}}, {"anna", {1}},
    {"lee", {0}},    {"acme", {0}},
    {"太郎", {2}},   {"山田", {2}},
    {"Işıl", {3}},   {"kaya", {3}},
    {"luc", {4}},    {"jean-luc", {4}},
    {"picard", {4}}, {"@berg.ex", {1}},
    {"smith", {5}},  {"example", {0, 1, 2, 3, 4, 5}},
    {"nobody", {}},  {"nna", {}},
    {"ee@acme", {}},
};

struct PeopleIndexTest : ::testing::Test {
  FixedClock clock{dateFromSeconds(0)};
  ManualMainQueue queue{clock};
  fs::path folder = fs::temp_directory_path() / ("norl-people-" + std::to_string(::getpid()));
  std::string path;

  void SetUp() override {
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = (folder / "norl.sqlite").string();
  }
  void TearDown() override {
    NorlStore::onSearchRebuildBatch(nullptr);
    fs::remove_all(folder);
  }

  static Conversation conversation(const std::string& id, std::vector<Person> people, double at) {
    return Conversation(id, "a1", "t-" + id, "Subject", std::move(people), "", dateFromSeconds(at),
                        false, ConversationState::needsYou, Actor::rule("Norl"),
                        std::vector<std::string>{}, false, 1, false);
  }

  // The ids the index names for a value, newest first, read a page of `page` at a time.
  static std::optional<std::vector<std::string>> named(NorlStore& store, const std::string& value,
                                                       size_t page) {
    const std::optional<std::string> key = store_detail::personKey(text::toLower(value));
    if (!key) return std::nullopt;
    std::vector<std::string> out;
    NorlStore::RowSort below{std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<double>::infinity()};
    for (;;) {
      const std::optional<std::vector<NorlStore::RowSort>> rows =
          store.conversationsOfPerson(*key, below, page);
      if (!rows) return std::nullopt;
      std::vector<int64_t> ids;
      for (const NorlStore::RowSort& r : *rows) ids.push_back(r.row);
      for (const Conversation& c : store.documentsOfRows<Conversation>(ids)) out.push_back(c.id);
      if (rows->size() < page) return out;
      below = rows->back();
    }
  }
};

// Saves, changes, removals, rolled-back transactions and erasing the store, in a random order
// against a model of what each conversation holds: the index names exactly the conversations
// with someone the value names, newest first, page after page.
TEST_F(PeopleIndexTest, FollowsEveryWriteAgainstAModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("PeopleIndexTest seed %u\n", seed);
  std::mt19937 rng(seed);
  NorlStore store(path, queue);
  struct Held {
    std::set<size_t> people;
    double at = 0;
  };
  std::map<std::string, Held> model;
  double clockAt = 1000;
  auto pick = [&] {
    std::set<size_t> chosen;
    const size_t n = 1 + rng() % 3;
    while (chosen.size() < n) chosen.insert(rng() % std::size(kPeople));
    return chosen;
  };
  auto make = [&](const std::string& id, const Held& h) {
    std::vector<Person> people;
    for (size_t p : h.people) people.push_back(kPeople[p]);
    return conversation(id, people, h.at);
  };
  for (int step = 0; step < 300; ++step) {
    const unsigned op = rng() % 20;
    const std::string id = "c" + std::to_string(rng() % 25);
    if (op < 10) {
      // New or changed: other people, a later date.
      const Held h{pick(), clockAt += 1 + rng() % 5};
      if (op < 2) {
        store.saveAll(std::vector<Conversation>{make(id, h)});
      } else {
        store.save(make(id, h));
      }
      model[id] = h;
    } else if (op < 13) {
      // The same people, a later date (a new message).
      if (model.contains(id)) {
        model[id].at = clockAt += 1;
        store.save(make(id, model[id]));
      }
    } else if (op < 16) {
      store.remove<Conversation>(id);
      model.erase(id);
    } else if (op < 19) {
      // Nothing of a transaction that fails stays.
      EXPECT_THROW(store.transaction([&] {
        store.save(make(id, Held{pick(), clockAt + 100}));
        store.remove<Conversation>("c" + std::to_string(rng() % 25));
        throw std::runtime_error("undone");
      }),
                   std::runtime_error);
    } else if (rng() % 4 == 0) {
      store.eraseAll();
      model.clear();
    }
    if (step % 10 != 9) continue;
    for (const auto& [value, people] : kNamed) {
      std::vector<std::pair<double, std::string>> expected;
      for (const auto& [cid, h] : model)
        if (std::any_of(h.people.begin(), h.people.end(),
                        [&](size_t p) { return people.contains(p); }))
          expected.emplace_back(h.at, cid);
      std::sort(expected.rbegin(), expected.rend());
      std::vector<std::string> ids;
      for (const auto& e : expected) ids.push_back(e.second);
      const size_t page = 1 + rng() % 4;
      EXPECT_EQ(named(store, value, page), std::optional(ids))
          << value << " at step " << step << ", page " << page;
    }
  }
}

// A store written by an earlier version of the program while its own rebuild was under way has
// conversations its index of participants never saw: the index is made again.
TEST_F(PeopleIndexTest, AStoreAnEarlierVersionWroteToIsIndexedAgain) {
  {
    NorlStore store(path, queue);
    store.save(conversation("c1", {kPeople[0]}, 10));
  }
  {
    // What that version did: a rebuild of its own begun, and a conversation changed.
    RawDb raw(path);
    NorlStore::Row row{"c1", "a1", 10, encodeJson(conversation("c1", {kPeople[2]}, 10))};
    raw.exec("UPDATE docs SET data=CAST('" + row.data + "' AS BLOB) WHERE id='c1'");
    raw.exec("INSERT INTO kv(key,value) VALUES ('store:searchRebuild', '0 words 0 icu 1\n1')");
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool whole = false;
  NorlStore::onSearchRebuildBatch([&](bool done) {
    std::lock_guard guard(mutex);
    whole = whole || done;
    changed.notify_all();
    return true;
  });
  NorlStore store(path, queue);
  {
    // Until its rebuild (if any) is whole.
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return whole || !store.searchIndexProgress(); });
  }
  EXPECT_EQ(named(store, "太郎", 10), std::optional(std::vector<std::string>{"c1"}));
  EXPECT_EQ(named(store, "ann", 10), std::optional(std::vector<std::string>{}));
}

// A store whose index of participants an earlier version made (a row for each word of each
// conversation, names only lower-cased) gets it made again, once and in the background: from:
// then finds a name as the full-text index folds its words.
TEST_F(PeopleIndexTest, AnIndexOfAnEarlierLayoutIsMadeAgainOnce) {
  {
    NorlStore store(path, queue);
    store.save(conversation("c1", {Person("Jürgen Groß", "jg@x.example")}, 10));
  }
  {
    RawDb raw(path);
    raw.exec(
        "DROP TABLE search_people; DROP TABLE search_persons; DROP TABLE search_person_terms; "
        "CREATE TABLE search_people(term TEXT NOT NULL, sort REAL NOT NULL, row INTEGER NOT NULL, "
        "PRIMARY KEY (term, sort, row)) WITHOUT ROWID; INSERT INTO search_people SELECT "
        "'jürgen groß', 10, rowid FROM docs WHERE id='c1'; UPDATE kv SET value=replace(value, "
        "' people 3 ', ' people 1 ') WHERE key='store:searchIndex';");
  }
  std::mutex mutex;
  std::condition_variable changed;
  int wholes = 0;
  NorlStore::onSearchRebuildBatch([&](bool done) {
    std::lock_guard guard(mutex);
    wholes += done ? 1 : 0;
    changed.notify_all();
    return true;
  });
  {
    NorlStore store(path, queue);
    {
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return wholes > 0; });
    }
    EXPECT_EQ(named(store, "jurgen", 10), std::optional(std::vector<std::string>{"c1"}));
    EXPECT_EQ(named(store, "GROSS", 10), std::optional(std::vector<std::string>{}));
    EXPECT_EQ(named(store, "groß", 10), std::optional(std::vector<std::string>{"c1"}));
  }
  // Made once: the next opening starts no rebuild (one would stop before its first batch here,
  // and still show its progress).
  NorlStore::onSearchRebuildBatch([](bool) { return false; });
  NorlStore store(path, queue);
  EXPECT_FALSE(store.searchIndexProgress());
  EXPECT_EQ(named(store, "jürgen", 10), std::optional(std::vector<std::string>{"c1"}));
  EXPECT_EQ(wholes, 1);
}

// A person's conversations spread over many thousands of rows, their dates in no row order:
// named newest first, page after page, also after some are taken out.
TEST_F(PeopleIndexTest, APersonsConversationsAcrossManyRowsAreNamedNewestFirst) {
  NorlStore store(path, queue);
  std::vector<Conversation> all;
  std::vector<std::pair<double, std::string>> rare;
  for (int i = 0; i < 9000; ++i) {
    const std::string id = "c" + std::to_string(i);
    const double at = static_cast<double>((i * 7919) % 9000) + 0.5 * (i % 2);
    const bool isRare = i % 3 == 0;
    all.push_back(conversation(
        id, {isRare ? Person("Rare Person", "rare@x.example") : Person("Bulk", "bulk@x.example")},
        at));
    if (isRare) rare.emplace_back(at, id);
  }
  store.saveAll(all);
  for (int i = 0; i < 9000; i += 600) {
    store.remove<Conversation>("c" + std::to_string(i));
    std::erase(rare, std::pair((i * 7919) % 9000 + 0.5 * (i % 2), "c" + std::to_string(i)));
  }
  std::sort(rare.rbegin(), rare.rend());
  std::vector<std::string> ids;
  for (const auto& r : rare) ids.push_back(r.second);
  EXPECT_EQ(named(store, "rare", 700), std::optional(ids));
  EXPECT_EQ(named(store, "person", 1000), std::optional(ids));
}

// A value that begins too many of the index's terms is left to the full-text index.
TEST_F(PeopleIndexTest, AShortBeginningOfManyTermsIsNotAnswered) {
  NorlStore store(path, queue);
  std::vector<Conversation> many;
  for (size_t i = 0; i <= NorlStore::kMostPeople; ++i)
    many.push_back(
        conversation("c" + std::to_string(i),
                     {Person("Sam" + std::to_string(i), "s" + std::to_string(i) + "@x.example")},
                     static_cast<double>(i)));
  store.saveAll(many);
  EXPECT_FALSE(named(store, "sam", 10));
  EXPECT_EQ(named(store, "sam7", 10), std::optional(std::vector<std::string>{"c7"}));
}

}  // namespace
}  // namespace norl
