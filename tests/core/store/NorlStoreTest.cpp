#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/util/Log.h"
#include "support/SmallDisk.h"

namespace norl {
namespace store_test {

// Small records standing in for the real ones: the store only needs the Document contract.
struct Note {
  static constexpr std::string_view kind = "note";
  std::string id;
  std::optional<std::string> parent;
  double sort = 0;
  std::string text;
  int64_t count = 0;

  std::optional<std::string> parentId() const { return parent; }
  double sortKey() const { return sort; }
  std::string searchText() const { return text; }
};
void toJson(JsonOut& o, const Note& n) {
  o.put("id", n.id)
      .put("parent", n.parent)
      .put("sort", n.sort)
      .put("text", n.text)
      .put("count", n.count);
}
void fromJson(const JsonIn& i, Note& n) {
  n.id = i.get<std::string>("id");
  n.parent = i.opt<std::string>("parent");
  n.sort = i.get<double>("sort");
  n.text = i.get<std::string>("text");
  n.count = i.get<int64_t>("count");
}

// One document type per kind name, for the notification tests.
inline constexpr std::string_view kKindNames[] = {"k0", "k1", "k2", "k3", "k4",
                                                  "k5", "k6", "k7", "k8", "k9"};
template <size_t N>
struct Other {
  static constexpr std::string_view kind = kKindNames[N];
  std::string id;
  std::optional<std::string> parentId() const { return std::nullopt; }
  double sortKey() const { return 0; }
  std::string searchText() const { return {}; }
};
template <size_t N>
void toJson(JsonOut& o, const Other<N>& d) {
  o.put("id", d.id);
}
template <size_t N>
void fromJson(const JsonIn& i, Other<N>& d) {
  d.id = i.get<std::string>("id");
}

}  // namespace store_test

namespace {
using store_test::Note;
using store_test::Other;
namespace fs = std::filesystem;

Note note(std::string id, double sort = 0, std::string text = {},
          std::optional<std::string> parent = std::nullopt) {
  return Note{std::move(id), std::move(parent), sort, std::move(text), 0};
}

std::vector<std::string> idsOf(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norl-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock(dateFromSeconds(1000)), queue(clock) {}

  // Notes are searchable by their text, and documents of kind "raw" by their stored bytes as
  // they are.
  std::unique_ptr<NorlStore> open(const std::string& path = ":memory:") {
    auto store = std::make_unique<NorlStore>(
        path, queue,
        std::vector<NorlStore::SearchKind>{
            NorlStore::searchKind<Note>(),
            {"raw", [](std::string_view data) { return std::string(data); }}});
    store->setSearchBudget(patientSearch);
    return store;
  }
  // Ranking thousands of matches can outrun the default time budget on a slow (sanitized,
  // loaded) build; these tests are about what a search finds, so its time only guards against a
  // hang. The tests of the budget set their own.
  static constexpr NorlStore::SearchBudget patientSearch{.time = std::chrono::minutes(10)};
  // Collects what the store posts.
  void listen(NorlStore& store) {
    sub = store.subscribe([this](const std::set<std::string>& kinds) { posts.push_back(kinds); });
  }
  // Lets the clock pass and runs what the main queue has due.
  void pass(double seconds) {
    clock.advance(seconds);
    queue.runReady();
  }

  FixedClock clock;
  ManualMainQueue queue;
  StoreSubscription sub;
  std::vector<std::set<std::string>> posts;
};

TEST_F(StoreTest, FileStoreHasTheSchemaWalAndOwnerOnlyFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  ::umask(022);
  auto store = open(file.string());
  store->save(note("a", 1, "hello"));
  EXPECT_EQ(store->path(), file.string());

  EXPECT_EQ(modeOf(file), 0600u);
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = file.string() + suffix;
    if (fs::exists(companion)) {
      EXPECT_EQ(modeOf(companion), 0600u) << suffix;
    }
  }

  RawDb raw(file);
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE name='docs'"),
            std::vector<std::string>{
                "CREATE TABLE docs (\n  kind TEXT NOT NULL, id TEXT NOT NULL, parent TEXT, sort "
                "REAL NOT NULL DEFAULT 0, data BLOB NOT NULL,\n  inbox TEXT, to_sort INTEGER, "
                "to_draft INTEGER,\n  PRIMARY KEY (kind, id))"});
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE name='search'"),
            std::vector<std::string>{
                "CREATE VIRTUAL TABLE search USING fts5(text, content='', prefix='2 3', "
                "tokenize='norl')"});
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE name IN "
                       "('docs_parent','docs_sort','kv') ORDER BY name"),
            (std::vector<std::string>{
                "CREATE INDEX docs_parent ON docs(kind, parent)",
                "CREATE INDEX docs_sort ON docs(kind, sort)",
                "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID"}));
  EXPECT_EQ(raw.column("SELECT kind || '|' || id || '|' || ifnull(parent,'NULL') || '|' || sort "
                       "|| '|' || typeof(data) FROM docs"),
            std::vector<std::string>{"note|a|NULL|1.0|blob"});

  // Reopening keeps what was stored.
  store.reset();
  auto again = open(file.string());
  ASSERT_TRUE(again->get<Note>("a"));
  EXPECT_EQ(again->searchIds("note", "hel", 10), std::vector<std::string>{"a"});
}

// The log is copied into the database beside the writer, not by it; a writer that never pauses
// must still find the log starting over, so the file stays bounded, and nothing committed is
// lost whoever copied it.
TEST_F(StoreTest, TheLogStaysBoundedUnderAWriterThatNeverPauses) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  constexpr int kNotes = 300;
  // About 50 MB through the log in all, several times the most it may hold (long words keep the
  // search index's share small).
  std::string text;
  for (int i = 0; text.size() < 160 * 1024; ++i)
    text += "w" + std::to_string(i) + std::string(1000, 'x') + " ";
  uintmax_t largestLog = 0;
  {
    auto store = open(file.string());
    for (int i = 0; i < kNotes; ++i) {
      store->save(note("n" + std::to_string(i), i, text));
      std::error_code ec;
      largestLog = std::max<uintmax_t>(largestLog, fs::file_size(file.string() + "-wal", ec));
    }
  }
  EXPECT_LT(largestLog, uintmax_t{40} << 20);
  auto again = open(file.string());
  EXPECT_EQ(again->all<Note>().size(), static_cast<size_t>(kNotes));
  EXPECT_EQ(again->searchIds("note", "w77", 1000).size(), static_cast<size_t>(kNotes));
}

// Searches that never pause beside that writer (agents searching while a sync writes): each
// read holds its place in the log while it runs, and the read connections are kept for the next
// search, so a read left open, or reads that always overlap, would keep the log from starting
// over and it would grow through every commit. It stays bounded, and the searches find what was
// committed before they began.
TEST_F(StoreTest, TheLogStaysBoundedWhileSearchesNeverPauseBesideAWriter) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  // About 120 MB through the log, twice the size it is cut back to when it starts over. The
  // writer here is far faster than a sync, and writes on while reads under way end.
  constexpr int kNotes = 750;
  std::string text;
  for (int i = 0; text.size() < 160 * 1024; ++i)
    text += "w" + std::to_string(i) + std::string(1000, 'x') + " ";
  uintmax_t largestLog = 0;
  {
    auto store = open(file.string());
    std::atomic<int> saved{0};
    std::atomic<bool> done{false};
    std::atomic<int> searches{0};
    std::atomic<int> wrong{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&] {
        while (!done.load()) {
          const int before = saved.load();
          const size_t found = store->searchIds("note", "w77", 1000).size();
          if (found < static_cast<size_t>(before)) ++wrong;
          ++searches;
        }
      });
    for (int i = 0; i < kNotes; ++i) {
      store->save(note("n" + std::to_string(i), i, text));
      saved.store(i + 1);
      std::error_code ec;
      largestLog = std::max<uintmax_t>(largestLog, fs::file_size(file.string() + "-wal", ec));
    }
    done.store(true);
    readers.clear();
    EXPECT_GT(searches.load(), kNotes / 10);
    EXPECT_EQ(wrong.load(), 0);
  }
  EXPECT_LT(largestLog, uintmax_t{64} << 20);
  auto again = open(file.string());
  EXPECT_EQ(again->searchIds("note", "w77", 1000).size(), static_cast<size_t>(kNotes));
}

// Bulk transactions leave the copying to the checkpointer for longer; one begun while it still
// copies the last one would never find the log copied whole, and the log would grow through all
// of them.
TEST_F(StoreTest, TheLogStartsOverBetweenBulkTransactionsThatNeverPause) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  constexpr int kBatches = 30, kNotesEach = 20;
  // About 100 MB through the log in all.
  std::string text;
  for (int i = 0; text.size() < 160 * 1024; ++i)
    text += "w" + std::to_string(i) + std::string(1000, 'x') + " ";
  uintmax_t largestLog = 0;
  {
    auto store = open(file.string());
    for (int b = 0; b < kBatches; ++b) {
      NorlStore::Transaction tx = store->beginBulk();
      for (int i = 0; i < kNotesEach; ++i) {
        const int n = b * kNotesEach + i;
        store->save(note("n" + std::to_string(n), n, text));
      }
      tx.commit();
      std::error_code ec;
      largestLog = std::max<uintmax_t>(largestLog, fs::file_size(file.string() + "-wal", ec));
    }
  }
  EXPECT_LT(largestLog, uintmax_t{64} << 20);
  auto again = open(file.string());
  EXPECT_EQ(again->all<Note>().size(), static_cast<size_t>(kBatches * kNotesEach));
  EXPECT_EQ(again->searchIds("note", "w77", 1000).size(),
            static_cast<size_t>(kBatches * kNotesEach));
}

// The log file is kept at close instead of deleted (which had the kernel drop its cached pages
// on the closing thread), holding nothing a later open needs: the database file alone has
// everything, a fresh connection finds at most the one frame that started the log over, and a
// session writing over the kept log loses no commit, closed or not.
TEST_F(StoreTest, TheLogIsKeptAtCloseAndWrittenOverByTheNextOpen) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  const std::string wal = file.string() + "-wal";
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i)
    text += "w" + std::to_string(i) + std::string(200, 'x') + " ";
  auto countIn = [](const fs::path& db) {
    RawDb raw(db);
    raw.expectWhole();
    return raw.column("SELECT count(*) FROM docs WHERE kind='note'");
  };
  {
    // A small log is deleted at close as before.
    auto store = open(file.string());
    store->save(note("a0", 0, text));
  }
  EXPECT_FALSE(fs::exists(wal));
  {
    auto store = open(file.string());
    NorlStore::Transaction tx = store->beginBulk();
    for (int i = 0; i < 120; ++i) store->save(note("a" + std::to_string(i), i, text));
    tx.commit();
  }
  ASSERT_TRUE(fs::exists(wal));
  const auto kept = fs::file_size(wal);
  EXPECT_GE(kept, uintmax_t{4} << 20);
  EXPECT_EQ(modeOf(wal), 0600u);
  {
    // The database file alone. (Another program's last connection deletes the log at its close,
    // so these look at copies.)
    TempDir alone;
    fs::copy_file(file, alone.path() / "norl.sqlite");
    EXPECT_EQ(countIn(alone.path() / "norl.sqlite"), std::vector<std::string>{"120"});
  }
  {
    // The frames in the log, as a fresh connection recovered them.
    TempDir copy;
    const fs::path at = copy.path() / "norl.sqlite";
    fs::copy_file(file, at);
    fs::copy_file(wal, at.string() + "-wal");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(at.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int frames = -1;
    int copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_GE(frames, 0);
    EXPECT_LE(frames, 2);
  }
  {
    // Fewer frames than the kept log holds: the older frames after them must not count.
    auto store = open(file.string());
    EXPECT_EQ(store->all<Note>().size(), 120u);
    store->save(note("b", 100, "after reopening"));
    store->save(note("a3", 3, "rewritten"));
    // As a crash would leave the files, with the store still open.
    TempDir crashed;
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(file.string() + suffix, crashed.path() / (std::string("norl.sqlite") + suffix));
    EXPECT_EQ(countIn(crashed.path() / "norl.sqlite"), std::vector<std::string>{"121"});
    RawDb raw(crashed.path() / "norl.sqlite");
    EXPECT_EQ(raw.column("SELECT count(*) FROM docs WHERE kind='note' AND id='a3' AND "
                         "instr(CAST(data AS TEXT), 'rewritten') > 0"),
              std::vector<std::string>{"1"});
  }
  EXPECT_LE(fs::file_size(wal), kept);
  auto again = open(file.string());
  EXPECT_EQ(again->all<Note>().size(), 121u);
  EXPECT_EQ(again->get<Note>("a3")->text, "rewritten");
  EXPECT_EQ(again->searchIds("note", "rewritten", 10), std::vector<std::string>{"a3"});
  EXPECT_EQ(again->searchIds("note", "w77", 1000).size(), 119u);
}

// A store whose folder is removed while it runs takes no more changes (SQLite would go on
// committing to files nothing can read again, each change answered as saved): every write and
// transaction fails with the error saying why, the owner is told once on the main queue, and the
// store reads on.
TEST_F(StoreTest, AStoreWhoseFolderIsRemovedRefusesEveryWriteAndSaysSoOnce) {
  TempDir dir;
  const fs::path folder = dir.path() / "Norl";
  fs::create_directories(folder);
  auto store = open((folder / "norl.sqlite").string());
  std::vector<std::string> told;
  store->onFileGone([&](const std::string& sentence) { told.push_back(sentence); });
  store->save(Note{.id = "kept", .text = "before"});
  fs::remove_all(folder);

  auto refused = [&](const std::function<void()>& write) {
    try {
      write();
    } catch (const StoreError& e) {
      return std::string(e.what());
    }
    return std::string("saved");
  };
  const std::string expected = std::string("SQLite: ") + kFileGone;
  EXPECT_EQ(refused([&] { store->save(Note{.id = "lost", .text = "after"}); }), expected);
  EXPECT_EQ(refused([&] {
              store->saveAll(std::vector<Note>{Note{.id = "a"}, Note{.id = "b"}});
            }),
            expected);
  EXPECT_EQ(refused([&] { store->transaction([&] { store->remove<Note>("kept"); }); }), expected);
  EXPECT_TRUE(store->fileGone());
  queue.runReady();
  EXPECT_EQ(told, std::vector<std::string>{NorlStore::fileGoneSentence});
  EXPECT_EQ(refused([&] { store->save(Note{.id = "later"}); }), expected);
  queue.runReady();
  EXPECT_EQ(told.size(), 1u);
  ASSERT_TRUE(store->get<Note>("kept"));
  EXPECT_FALSE(store->get<Note>("lost"));
}

// A data folder moved away and put back: the store refuses every change while it is away and
// takes them again once it is back, seen by a look (the window's clock) or by the next commit.
// Each going and each coming back is told once and logged in one line, however many writes
// were refused meanwhile.
TEST_F(StoreTest, AStoreWhoseFolderComesBackTakesChangesAgainAndEachTurnIsToldOnce) {
  TempDir dir;
  const fs::path folder = dir.path() / "Norl";
  const fs::path away = dir.path() / "Norl moved";
  fs::create_directories(folder);
  auto store = open((folder / "norl.sqlite").string());
  std::vector<std::string> told;
  store->onFileGone([&](const std::string&) { told.push_back("gone"); });
  store->onFileBack([&] { told.push_back("back"); });
  LogCapture log;
  auto refusedWrites = [&](int count) {
    int refused = 0;
    for (int i = 0; i < count; ++i) {
      try {
        store->save(Note{.id = "n" + std::to_string(i), .text = "away"});
      } catch (const StoreError&) {
        ++refused;
      }
      if (!store->setValue(std::string("v"), "k" + std::to_string(i))) ++refused;
    }
    return refused;
  };
  for (const bool lookFirst : {true, false}) {
    SCOPED_TRACE(lookFirst ? "seen by a look" : "seen by the next commit");
    told.clear();
    log.clear();
    fs::rename(folder, away);
    EXPECT_EQ(refusedWrites(50), 100);
    EXPECT_TRUE(store->lookForFile()) << "still away";
    fs::rename(away, folder);
    if (lookFirst) EXPECT_FALSE(store->lookForFile());
    store->save(Note{.id = "after", .text = lookFirst ? "looked" : "committed"});
    EXPECT_FALSE(store->fileGone());
    queue.runReady();
    EXPECT_EQ(told, (std::vector<std::string>{"gone", "back"}));
    EXPECT_EQ(log.messages("core").size(), 2u) << ::testing::PrintToString(log.messages("core"));
  }
  store.reset();
  auto again = open((folder / "norl.sqlite").string());
  EXPECT_EQ(again->get<Note>("after")->text, "committed");
  EXPECT_FALSE(again->get<Note>("n1"));
}

TEST_F(StoreTest, OpeningFailuresAndTheDefaultDirectory) {
  try {
    open("/nonexistent-norl-folder/x/norl.sqlite");
    FAIL() << "opened a path in a missing folder";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), StoreErrorCase::sqlite);
    EXPECT_STREQ(e.what(), "SQLite: open /nonexistent-norl-folder/x/norl.sqlite");
  }
  EXPECT_STREQ(StoreError::notFound("x").what(), "Not found: x");

  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const fs::path folder = NorlStore::defaultDirectory();
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(folder, dir.path() / "data" / "Norl");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
}

// Opening takes permissions away from the store's files and folder, never gives any back: a
// store the owner made read-only stays read-only.
TEST_F(StoreTest, OpeningNarrowsPermissionsAndNeverWidensThem) {
  TempDir dir;
  const fs::path file = dir.path() / "norl.sqlite";
  open(file.string())->save(note("a", 1, "hello"));
  for (const auto& [before, after] : std::vector<std::pair<unsigned, unsigned>>{
           {0644, 0600}, {0440, 0400}, {0400, 0400}, {0600, 0600}}) {
    ::chmod(file.c_str(), before);
    try {
      open(file.string());
    } catch (const StoreError&) {
      // A file that cannot be written may not open; its permissions stand either way.
    }
    EXPECT_EQ(modeOf(file), after) << std::oct << before;
  }
  ::chmod(file.c_str(), 0600);

  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const fs::path folder = dir.path() / "data" / "Norl";
  fs::create_directories(folder);
  for (const auto& [before, after] :
       std::vector<std::pair<unsigned, unsigned>>{{0755, 0700}, {0555, 0500}}) {
    ::chmod(folder.c_str(), before);
    EXPECT_EQ(NorlStore::defaultDirectory(), folder);
    EXPECT_EQ(modeOf(folder), after) << std::oct << before;
  }
  ::chmod(folder.c_str(), 0700);
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(StoreTest, SaveReplacesAndReadsBack) {
  auto store = open();
  store->saveAll(std::vector<Note>{note("a", 2, "first"), note("b", 1), note("a", 3, "later")});
  auto a = store->get<Note>("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sort, 3);
  EXPECT_EQ(a->text, "later");
  EXPECT_EQ(store->searchIds("note", "first", 10), std::vector<std::string>{});
  EXPECT_EQ(store->searchIds("note", "later", 10), std::vector<std::string>{"a"});
  EXPECT_FALSE(store->get<Note>("missing"));
  EXPECT_FALSE(store->get<Other<0>>("a")) << "ids are per kind";
  EXPECT_EQ(idsOf(store->documents<Note>({"b", "missing", "a"})),
            (std::vector<std::string>{"b", "a"}));
}

// The index keeps no text, so an entry that is not taken out exactly stays findable by its old
// words: every case checks the old words no longer find the document.
TEST_F(StoreTest, SearchEntryFollowsTheSearchText) {
  TempDir dir;
  const fs::path file = dir.path() / "s.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  // An entry's rowid is the document's docs rowid above its kind's range.
  auto entries = [&] {
    return raw.column("SELECT id % (1 << 48) FROM search_docsize ORDER BY id");
  };
  auto rowidOf = [&](const std::string& id) {
    return raw.column("SELECT rowid FROM docs WHERE id='" + id + "'").at(0);
  };
  auto found = [&](const char* words) { return store->searchIds("note", words, 10); };

  store->save(note("a", 0, ""));
  EXPECT_TRUE(entries().empty());
  store->save(note("a", 0, "budget review"));
  EXPECT_EQ(entries(), std::vector<std::string>{rowidOf("a")});
  EXPECT_EQ(found("budget"), std::vector<std::string>{"a"});
  store->save(note("a", 0, " "));  // only spaces still counts as text
  EXPECT_EQ(entries(), std::vector<std::string>{rowidOf("a")});
  EXPECT_TRUE(found("budget").empty());
  store->save(note("a", 0, "new words"));
  EXPECT_EQ(found("new"), std::vector<std::string>{"a"});
  store->save(note("a", 0, ""));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(found("new").empty());

  // Saving again what is stored, or a change that keeps the text, leaves the entry as it is.
  store->save(note("c", 1, "same words"));
  const auto before = raw.column("SELECT id || ':' || sz FROM search_docsize");
  const auto segments = raw.column("SELECT count(*) FROM search_data");
  store->save(note("c", 1, "same words"));
  store->save(note("c", 2, "same words", "p"));
  EXPECT_EQ(raw.column("SELECT id || ':' || sz FROM search_docsize"), before);
  EXPECT_EQ(raw.column("SELECT count(*) FROM search_data"), segments) << "nothing written";
  EXPECT_EQ(store->get<Note>("c")->sort, 2);
  EXPECT_EQ(store->children<Note>("p").size(), 1u);
  EXPECT_EQ(found("same"), std::vector<std::string>{"c"});
  store->remove<Note>("c");
  EXPECT_TRUE(found("same").empty());

  store->save(note("b", 0, "quarterly numbers"));
  store->remove<Note>("b");
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(found("quarterly").empty());
  EXPECT_FALSE(store->get<Note>("b"));
  raw.exec("INSERT INTO search(search) VALUES ('integrity-check')");
}

TEST_F(StoreTest, OrderingLimitsChildrenAndRanges) {
  auto store = open();
  std::vector<Note> notes;
  for (int i = 9; i >= 0; --i)
    notes.push_back(note("n" + std::to_string(i), i, {}, i % 2 ? "odd" : "even"));
  store->saveAll(notes);

  EXPECT_EQ(idsOf(store->all<Note>(false, 5)),
            (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_EQ(idsOf(store->all<Note>(true, 5)),
            (std::vector<std::string>{"n9", "n8", "n7", "n6", "n5"}));
  EXPECT_EQ(store->all<Note>().size(), 10u);
  EXPECT_EQ(idsOf(store->children<Note>("odd")),
            (std::vector<std::string>{"n1", "n3", "n5", "n7", "n9"}));
  EXPECT_EQ(idsOf(store->children<Note>("even", true)),
            (std::vector<std::string>{"n8", "n6", "n4", "n2", "n0"}));
  EXPECT_TRUE(store->children<Note>("nobody").empty());
  // from is included, to is not
  EXPECT_EQ(idsOf(store->range<Note>(3, 6)), (std::vector<std::string>{"n3", "n4", "n5"}));
}

TEST_F(StoreTest, ChildStampsListChildrenInOrderAndChangeOnlyWithTheirBytes) {
  auto store = open();
  store->saveAll(std::vector<Note>{note("b", 2, "first", "p"), note("a", 1, "first", "p"),
                                   note("c", 3, "first", "p"), note("x", 0, "first", "other")});
  const auto before = store->childStamps("note", "p");
  std::vector<std::string> ids;
  for (const auto& s : before) ids.push_back(s.id);
  EXPECT_EQ(ids, idsOf(store->children<Note>("p")));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  // Saved again unchanged, then changed: only the changed one's stamp moves.
  store->save(note("a", 1, "first", "p"));
  EXPECT_EQ(store->childStamps("note", "p"), before);
  store->save(note("b", 2, "second", "p"));
  const auto after = store->childStamps("note", "p");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].id, "b");
  EXPECT_NE(after[1].stamp, before[1].stamp);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_TRUE(store->childStamps("note", "nobody").empty());
  EXPECT_TRUE(store->childStamps("other", "p").empty());
}

// A list whose read fails, here on a damaged page of the file, gives none of its rows and says
// why: the rows read before the failure would pass for the whole list.
TEST_F(StoreTest, AListWhoseReadFailsPartWayGivesNoRowsAndLogsWhy) {
  TempDir dir;
  const fs::path file = dir.path() / "damaged.sqlite";
  {
    auto store = open(file.string());
    std::vector<NorlStore::Row> rows;
    // About a page each, the one marked late in the list.
    for (int i = 0; i < 40; ++i)
      rows.push_back({"n" + std::to_string(i), "p", static_cast<double>(i),
                      (i == 30 ? "damaged-row " : "row ") + std::string(3000, 'x')});
    store->saveRows("note", rows);
    ASSERT_EQ(store->childStamps("note", "p").size(), 40u);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find("damaged-row ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("damaged-row ", at + 1), std::string::npos);
  // The page that holds it, overwritten as a failing disk or a stray write leaves it.
  const size_t page = 4096;
  bytes.replace(at / page * page, page, std::string(page, '\x00'));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto store = open(file.string());
  LogCapture log;
  EXPECT_TRUE(store->childStamps("note", "p").empty());
  EXPECT_TRUE(store->childrenData("note", "p", false).empty());
  EXPECT_TRUE(store->childrenData("note", "p", true).empty());
  // In the order of an index, read and handed on row by row up to the damaged one.
  EXPECT_TRUE(store->allData("note", false, std::nullopt).empty());
  EXPECT_EQ(log.messages("core").size(), 4u);
  EXPECT_TRUE(log.contains("A read of the store failed: database disk image is malformed"));
}

TEST_F(StoreTest, EachDocumentDataHandsOverTheStoredTextsInTheOrderAsked) {
  auto store = open();
  store->save(Note{"a", std::nullopt, 1, "it's \"quoted\"", 7});
  store->saveRows("note", {NorlStore::Row{"junk", std::nullopt, 3, "not json"}});
  std::vector<std::pair<size_t, std::string>> seen;
  auto collect = [&](size_t i, std::string_view data) { seen.emplace_back(i, data); };
  store->eachDocumentData("note", {"junk", "a", "nobody", "a"}, collect);
  const std::string a = *store->documentData("note", "a");
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, std::string>>{{0, "not json"}, {1, a}, {3, a}}));
  seen.clear();
  store->eachDocumentData("other", {"a"}, collect);
  EXPECT_TRUE(seen.empty());
}

TEST_F(StoreTest, UndecodableDocumentsAreInvisibleToReads) {
  auto store = open();
  store->save(note("good", 1));
  store->saveRows("note", {NorlStore::Row{"bad", std::nullopt, 2, R"({"id":"bad","text":"bad"})"},
                           NorlStore::Row{"junk", std::nullopt, 3, "not json"}});
  EXPECT_FALSE(store->get<Note>("bad"));
  EXPECT_FALSE(store->get<Note>("junk"));
  EXPECT_EQ(idsOf(store->all<Note>()), std::vector<std::string>{"good"});
  // The search text comes from the decoded document, so one that does not decode has none.
  EXPECT_TRUE(store->searchIds("note", "bad", 10).empty());
  EXPECT_FALSE(store->update<Note>("bad", [](Note& n) { n.count = 1; }));
  EXPECT_EQ(store->documentData("note", "bad"), R"({"id":"bad","text":"bad"})")
      << "left in the table";
  // Replacing or removing such a document takes out no entry it never had.
  store->save(note("bad", 2, "mended words"));
  EXPECT_EQ(store->searchIds("note", "mended", 10), std::vector<std::string>{"bad"});
  store->remove<Note>("junk");
  EXPECT_FALSE(store->documentData("note", "junk"));
}

TEST_F(StoreTest, ChangesAreCoalescedIntoOneNotificationPerBurst) {
  auto store = open();
  listen(*store);

  store->saveAll(std::vector<Note>{});
  store->setValue("v", "key");
  store->setValue(std::nullopt, "never-set");
  EXPECT_EQ(queue.pending(), 0u) << "empty saves and key-value writes post nothing";

  store->save(Other<0>{"x"});
  store->save(Other<1>{"x"});
  store->save(Other<2>{"x"});
  store->save(Other<3>{"x"});
  store->save(Other<4>{"x"});
  pass(0.01);
  store->save(Other<5>{"x"});
  store->save(Other<6>{"x"});
  store->save(Other<7>{"x"});
  store->save(Other<8>{"x"});
  store->remove<Other<9>>("never-saved");  // still marks its kind
  pass(0.03);
  EXPECT_TRUE(posts.empty()) << "nothing before 0.05 s";
  pass(0.011);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0],
            (std::set<std::string>{"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}));

  pass(0.1);
  store->save(note("a"));
  EXPECT_FALSE(store->update<Note>("missing", [](Note& n) { n.count = 5; }));
  pass(0.06);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], std::set<std::string>{"note"});

  store->update<Note>("a", [](Note& n) { n.count = 5; });
  sub.cancel();
  pass(0.06);
  EXPECT_EQ(posts.size(), 2u) << "a cancelled subscription hears nothing";
}

TEST_F(StoreTest, TheOwnersChangeIsAnnouncedAtOnceWithWhatChangedBefore) {
  auto store = open();
  listen(*store);
  store->save(Other<0>{"x"});  // a burst of someone else's, waiting for its delay
  {
    NorlStore::Ahead owner;
    store->transaction([&] { store->save(note("a")); });
  }
  queue.runReady();
  ASSERT_EQ(posts.size(), 1u) << "posted without waiting for the burst's delay";
  EXPECT_EQ(posts[0], (std::set<std::string>{"k0", "note"}));

  pass(0.06);
  EXPECT_EQ(posts.size(), 1u) << "the burst's own post finds nothing left and says nothing";

  // Others' changes still wait for the burst to end.
  store->save(Other<1>{"x"});
  queue.runReady();
  EXPECT_EQ(posts.size(), 1u);
  pass(0.06);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], std::set<std::string>{"k1"});
}

TEST_F(StoreTest, EraseAllMarksThirteenKindsAndEmptiesEverything) {
  auto store = open();
  listen(*store);
  store->save(note("a", 0, "text"));
  store->setValue("1", "k");
  pass(0.06);
  posts.clear();

  store->eraseAll();
  pass(0.06);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], (std::set<std::string>{"account", "conversation", "message", "draft",
                                             "outbox", "calendar", "event", "today", "chip",
                                             "agent", "activity", "handoff", "settings"}));
  EXPECT_FALSE(posts[0].contains("routine_state"));
  EXPECT_FALSE(store->get<Note>("a"));
  EXPECT_FALSE(store->value("k"));
  EXPECT_TRUE(store->searchIds("note", "text", 10).empty());
  // The index keeps working after an erase (rowids start again).
  store->save(note("b", 0, "fresh"));
  EXPECT_EQ(store->searchIds("note", "fresh", 10), std::vector<std::string>{"b"});
}

TEST_F(StoreTest, NotificationAfterTheStoreIsGoneDoesNothing) {
  auto store = open();
  listen(*store);
  store->save(note("a"));
  store.reset();
  pass(0.06);
  EXPECT_TRUE(posts.empty());
  sub.cancel();  // outliving the store is fine
}

TEST_F(StoreTest, KeyValueTable) {
  auto store = open();
  EXPECT_FALSE(store->value("thread:1"));
  store->setValue("c-1", "thread:1");
  store->setValue("c-2", "thread:1");
  EXPECT_EQ(store->value("thread:1"), "c-2");
  store->setValue("", "empty");
  EXPECT_EQ(store->value("empty"), "");
  store->setValue(std::nullopt, "thread:1");
  EXPECT_FALSE(store->value("thread:1"));
  store->setValue(std::nullopt, "thread:1");  // removing a missing key is fine
}

// Marks named after documents: those whose document is gone go, in one write; a document of
// another kind does not keep one; neighbouring keys, long values and an empty prefix are left.
TEST_F(StoreTest, ValuesOfDocumentsNoLongerStoredAreRemoved) {
  auto store = open();
  store->saveAll(std::vector<Note>{note("a"), note("\u00e9t\u00e9")});
  store->saveRows("raw", {NorlStore::Row{"b", std::nullopt, 0, "x"}});
  const std::string longValue(4000, 'l');
  const std::vector<std::pair<std::string, bool>> keys{
      {"mark:a", true},     {"mark:\u00e9t\u00e9", true},
      {"mark:gone", false}, {"mark:\u00e9t\u00e9s", false},
      {"mark:b", false},    {"mark:A", false},
      {"mark", true},       {"mark;", true},
      {"markup", true},     {"other:gone", true},
      {"mark:long", true},
  };
  for (const auto& [key, kept] : keys)
    ASSERT_TRUE(store->setValue(key == "mark:long" ? longValue : "1", key));
  EXPECT_EQ(store->removeValuesWithoutDocument("", Note::kind), 0u);
  EXPECT_EQ(store->removeValuesWithoutDocument("mark:", Note::kind), 4u);
  for (const auto& [key, kept] : keys) EXPECT_EQ(store->value(key).has_value(), kept) << key;
  EXPECT_EQ(store->value("mark:long"), longValue);
  EXPECT_EQ(store->removeValuesWithoutDocument("mark:", Note::kind), 0u);
}

struct SearchCase {
  const char* name;
  const char* query;
  std::vector<std::string> expected;
};

TEST_F(StoreTest, SearchMatchesWordBeginnings) {
  auto store = open();
  store->saveAll(std::vector<Note>{note("both", 0, "Quarterly Budget review from Zoë"),
                                   note("one", 0, "budget only"),
                                   note("accent", 0, "Café résumé")});
  store->save(Other<0>{"other"});

  const SearchCase cases[] = {
      {"empty query", "", {}},
      {"only white space", " \t\n\u00a0\u3000", {}},
      {"two beginnings in any order", "rev budg", {"both"}},
      {"case is ignored", "QUART", {"both"}},
      {"accents are ignored both ways", "cafe RESUME", {"accent"}},
      {"accented query matches plain text", "zoë", {"both"}},
      {"quotation marks inside a word are dropped", "bud\"get \"rev\"", {"both"}},
      {"no match for a word inside", "udget", {}},
      {"every word must match", "budget nothing", {}},
      {"operators are plain words", "budget OR nothing", {}},
      {"unicode white space splits", "budget\u3000review", {"both"}},
      {"a query of only quotation marks", "\"\"", {}},
      {"FTS syntax is inert", "NEAR(budget review) *:^", {}},
  };
  for (const auto& c : cases) {
    auto ids = store->searchIds("note", c.query, 10);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected) << c.name;
  }
  auto both = store->searchIds("note", "budget", 10);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"both", "one"}));
  EXPECT_EQ(store->searchIds("note", "budget", 1).size(), 1u);
  EXPECT_TRUE(store->searchIds("k0", "budget", 10).empty()) << "search is per kind";
}

// Read as typed, a word that ends in a character the index always splits words at ends where a
// word of the text ends; read open (the search bar's way), a word of the text begins with it.
// Other characters leave the word open either way, as does its first word.
TEST_F(StoreTest, AWordEndingInASeparatorEndsAWordWhenReadAsTyped) {
  auto store = open();
  store->saveAll(std::vector<Note>{note("one", 0, "Sender 1 sender1@example.test"),
                                   note("ten", 0, "Sender 10 sender10@example.test"),
                                   note("dashed", 0, "Jean-Luc Picard jl@bridge.example"),
                                   note("longer", 0, "Jeanne-Marie Roy jm@bridge.example")});
  using V = std::vector<std::string>;
  const struct {
    const char* query;
    V open, asTyped;
  } cases[] = {
      {"sender1@", {"one", "ten"}, {"one"}},
      {"sender1@ex", {"one"}, {"one"}},
      {"sender1", {"one", "ten"}, {"one", "ten"}},
      {"jean-", {"dashed", "longer"}, {"dashed"}},
      {"jean-l", {"dashed"}, {"dashed"}},
      {"jean-luc", {"dashed"}, {"dashed"}},
      {"@bridge.", {"dashed", "longer"}, {"dashed", "longer"}},
      {"jean- @bridge.", {"dashed", "longer"}, {"dashed"}},
      {"jean\u2013", {"dashed", "longer"}, {"dashed", "longer"}},  // an en dash
      {"ean-", {}, {}},
      {"@", {}, {}},
  };
  for (const auto& c : cases)
    for (const auto ends : {NorlStore::WordEnds::open, NorlStore::WordEnds::asTyped}) {
      const std::vector<int64_t> rows =
          store->searchRowsByKind({"note"}, c.query, 10, {}, ends).front();
      V ids = idsOf(store->documentsOfRows<Note>(rows));
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, ends == NorlStore::WordEnds::open ? c.open : c.asTyped)
          << c.query << (ends == NorlStore::WordEnds::open ? " open" : " as typed");
    }
}

TEST_F(StoreTest, SearchIsCutToBoundedTermsAndLength) {
  auto store = open();
  std::string words;
  for (size_t i = 0; i < NorlStore::searchTermLimit; ++i) words += " w" + std::to_string(i);
  store->saveAll(std::vector<Note>{note("all", 0, words), note("budget", 0, "budget review")});

  // The words past the limit are dropped, however many there are.
  std::string query = words;
  for (int i = 0; i < 16000; ++i) query += " x";
  EXPECT_EQ(store->searchIds("note", query, 10), std::vector<std::string>{"all"});
  EXPECT_TRUE(store->searchIds("note", "x" + words, 10).empty()) << "the first words count";

  // So are the bytes past the limit: what is left of the query is a word beginning.
  const std::string padded = std::string(NorlStore::searchQueryBytes - 4, ' ') + "budget nothing";
  EXPECT_EQ(store->searchIds("note", padded, 10), std::vector<std::string>{"budget"});
}

TEST_F(StoreTest, ASearchPastItsBudgetAnswersWithItsNewestMatches) {
  auto store = open();
  std::vector<Note> notes;
  for (int i = 0; i < 2000; ++i)
    notes.push_back(note("n" + std::to_string(i), i, "common words " + std::to_string(i)));
  store->saveAll(notes);

  // Ranking 2000 matches takes far more than a thousand steps: the search answers with the
  // newest matches it found by then, never with nothing.
  const std::vector<std::string> newest{"n1999", "n1998", "n1997", "n1996", "n1995",
                                        "n1994", "n1993", "n1992", "n1991", "n1990"};
  store->setSearchBudget({.time = std::chrono::milliseconds(60000), .steps = 1000});
  LogCapture log;
  std::vector<std::string> found = store->searchIds("note", "common", 10);
  std::sort(found.rbegin(), found.rend());
  EXPECT_EQ(found, newest);
  EXPECT_TRUE(log.contains("A search of note ran past its budget"));
  EXPECT_TRUE(store->get<Note>("n5")) << "other reads are not affected";

  // So does a spent time budget.
  store->setSearchBudget({.time = std::chrono::milliseconds(0)});
  EXPECT_EQ(store->searchIds("note", "common", 10).size(), 10u);

  store->setSearchBudget(patientSearch);
  EXPECT_EQ(store->searchIds("note", "common", 10).size(), 10u);
  EXPECT_EQ(store->searchIds("note", "1999", 10), std::vector<std::string>{"n1999"});
}

TEST_F(StoreTest, ABroadSearchRanksOnlyTheNewestMatches) {
  auto store = open();
  std::vector<Note> notes;
  notes.push_back(note("first", 0, "common common common common"));
  for (int64_t i = 1; i < NorlStore::searchRankedMatches; ++i)
    notes.push_back(note("n" + std::to_string(i), 0, "common filler words"));
  notes.push_back(note("last", 0, "common common filler"));
  store->saveAll(notes);

  // One match too many: the oldest is not ranked, however well it matches.
  EXPECT_EQ(store->searchIds("note", "common", 2), (std::vector<std::string>{"last", "n1"}));
  // With no more matches than are ranked, every match is.
  store->remove<Note>("n1");
  EXPECT_EQ(store->searchIds("note", "common", 2), (std::vector<std::string>{"first", "last"}));
}

// So with a phrase, whose matches are read from the ends of its tokens' lists: the read stops at
// the newest ranked ones, and a text holding both words apart is none.
TEST_F(StoreTest, ABroadPhraseRanksOnlyTheNewestMatches) {
  auto store = open();
  std::vector<Note> notes;
  notes.push_back(note("first", 0, "common filler common filler common filler"));
  for (int64_t i = 1; i < NorlStore::searchRankedMatches; ++i) {
    notes.push_back(note("n" + std::to_string(i), 0, "common filler words"));
    if (i % 1000 == 0) notes.push_back(note("apart" + std::to_string(i), 0, "filler common"));
  }
  notes.push_back(note("last", 0, "common filler common fillers words"));
  store->saveAll(notes);

  EXPECT_EQ(store->searchIds("note", "common-filler", 2), (std::vector<std::string>{"last", "n1"}));
  store->remove<Note>("n1");
  EXPECT_EQ(store->searchIds("note", "common-filler", 2),
            (std::vector<std::string>{"first", "last"}));
}

// The table of the earlier shape, which kept kind, id and text, as `earlier` beside the store.
// A word n times over, as one text.
std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + " ";
  return out;
}

void createEarlierTable(RawDb& raw) {
  raw.exec(
      "CREATE VIRTUAL TABLE earlier USING fts5(kind UNINDEXED, id UNINDEXED, text, "
      "prefix='2 3', tokenize='unicode61 remove_diacritics 2')");
}

// `earlier` made to hold every searchable document's text as it stands in the store.
void copyDocsToEarlier(RawDb& raw) {
  raw.exec("DELETE FROM earlier");
  raw.exec(
      "INSERT INTO earlier(rowid,kind,id,text) SELECT rowid, kind, id, CASE kind WHEN 'raw' "
      "THEN CAST(data AS TEXT) ELSE json_extract(data,'$.text') END FROM docs");
}

// The ids `earlier` ranks first among the newest `ranked` documents that `where` matches.
std::vector<std::string> earlierOverNewest(RawDb& raw, const std::string& where, int64_t ranked,
                                           int limit) {
  const std::string oldest =
      raw.column("SELECT min(rowid) FROM (SELECT rowid FROM earlier WHERE " + where +
                 " ORDER BY rowid DESC LIMIT " + std::to_string(ranked) + ")")
          .front();
  return raw.column("SELECT id FROM earlier WHERE " + where + " AND rowid>=" + oldest +
                    " ORDER BY rank LIMIT " + std::to_string(limit));
}

// Asks each query of the store and of `earlier` (the table that kept kind, id and text, with
// bm25() ORDER BY rank) for each kind: the same ids in the same order. Both kinds in one call
// weigh the words once for both and give what each call gives.
void expectRanksAsEarlier(NorlStore& store, RawDb& raw, const std::vector<std::string>& queries,
                          const std::vector<std::string>& kinds) {
  for (const std::string& query : queries) {
    std::vector<std::string_view> kindViews(kinds.begin(), kinds.end());
    std::vector<std::vector<std::string>> byKind;
    std::vector<std::vector<std::string>> oneByOne;
    for (const auto& hits : store.searchHitsByKind(kindViews, query, 500)) {
      byKind.emplace_back();
      for (const auto& hit : hits) byKind.back().push_back(hit.id);
    }
    for (const std::string& kind : kinds) oneByOne.push_back(store.searchIds(kind, query, 500));
    EXPECT_EQ(byKind, oneByOne) << query;
    for (const std::string& kind : kinds)
      for (int limit : {5, 500}) {
        std::string match;
        std::istringstream in(query);
        for (std::string w; in >> w;) match += (match.empty() ? "\"" : " \"") + w + "\"*";
        const std::vector<std::string> earlier =
            raw.column("SELECT id FROM earlier WHERE kind='" + kind + "' AND earlier MATCH '" +
                       match + "' ORDER BY rank LIMIT " + std::to_string(limit));
        EXPECT_EQ(store.searchIds(kind, query, limit), earlier) << query << " " << kind;
      }
  }
}

// Rows whose ids the caller just made are inserted without a lookup; a stored document of such an
// id fails the save and stays as it was, with its search entry, rather than being doubled.
TEST_F(StoreTest, FreshRowsAreInsertedAndNeverReplaceAStoredOne) {
  auto store = open();
  store->save(note("kept", 1, "original words"));
  const auto text = [](size_t) { return std::string("fresh words"); };
  const auto fresh = [](size_t) { return true; };
  auto row = [](std::string id, std::string text) {
    return NorlStore::Row{id, std::nullopt, 2, encodeJson(note(id, 2, std::move(text)))};
  };
  store->saveAllRows<Note>({row("new", "fresh words")}, text, fresh);
  EXPECT_EQ(store->get<Note>("new")->text, "fresh words");
  EXPECT_EQ(store->searchIds("note", "fresh", 10), std::vector<std::string>{"new"});

  EXPECT_THROW(store->saveAllRows<Note>({row("other", "fresh words"), row("kept", "fresh words")},
                                        text, fresh),
               StoreError);
  EXPECT_EQ(store->get<Note>("kept")->text, "original words");
  EXPECT_FALSE(store->get<Note>("other"));
  EXPECT_EQ(store->searchIds("note", "original", 10), std::vector<std::string>{"kept"});
  EXPECT_EQ(store->searchIds("note", "fresh", 10), std::vector<std::string>{"new"});
}

// The index without text must rank as the table did that kept kind, id and text: a table of that
// earlier shape beside it, holding the same entries, gives the same ids in the same order for
// the same query (many texts repeat, so equal scores and their order are tested too).
TEST_F(StoreTest, SearchRanksAsTheTableThatKeptTheText) {
  TempDir dir;
  const fs::path file = dir.path() / "rank.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  // Some words begin like the kinds' names, which must not count as matches of the text.
  static const char* words[] = {"alpha", "alpine", "beta",     "gamma", "gammon",
                                "delta", "al",     "notebook", "raw"};
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int w = static_cast<int>(rng() % 6) + 1; w > 0; --w)
      text += std::string(words[rng() % std::size(words)]) + " ";
    // A word in few documents far apart: its matches' lengths are looked up one by one, where
    // those of the common words are read in one pass.
    if (rng() % 40 == 0) text += "omega omega ";
    const std::string id = (i % 2 ? "n" : "o") + std::to_string(i);
    if (i % 2)
      store->save(note(id, i, text));
    else
      store->saveRows("raw", {NorlStore::Row{id, std::nullopt, 0, text}});
    // Not every save is a new document: some replace one, keeping its rowid.
    if (i % 7 == 0 && i > 0) store->save(note("n1", 1, text));
  }
  copyDocsToEarlier(raw);

  expectRanksAsEarlier(*store, raw,
                       {"alpha",      "al",    "gam",      "beta delta",    "alp gammon",
                        "zeta",       "no",    "raw gam",  "no al beta",    "al-pha",
                        "- beta",     "omega", "omega al", "beta omeg gam", "gamm",
                        "ALPI",       "Omeg",  "delta",    "gamm beta",     "alpi GAMM omeg",
                        "gamm gamma", "gamm -"},
                       {"note", "raw"});
  // A word of several tokens is a phrase whose last token is a beginning.
  expectRanksAsEarlier(*store, raw,
                       {"beta-gamm", "Alpha-BETA", "al-alph delta", "beta-gamma-delt", "delta-omeg",
                        "gammo-", "omega-omega alph"},
                       {"note", "raw"});

  // What the searches learned of the index must not outlive a change of it: texts replaced in
  // place (the same rowids, other lengths and words) and new documents rank as the table does.
  for (int i = 1; i < 400; i += 6)
    store->save(note("n" + std::to_string(i), i, i % 4 == 1 ? "alpha" : "gamma beta beta omega"));
  store->save(note("late", 500, "alpha alpha delta"));
  copyDocsToEarlier(raw);
  expectRanksAsEarlier(*store, raw, {"alpha", "beta delta", "omega al", "gamm beta"},
                       {"note", "raw"});
  // The same inside a read scope, whose transaction the search reads in.
  store->save(note("later", 501, "beta beta gamma"));
  raw.exec(
      "INSERT INTO earlier(rowid,kind,id,text) SELECT rowid, kind, id, json_extract(data,'$.text') "
      "FROM docs WHERE id='later'");
  const NorlStore::ReadScope scope = store->readScope();
  expectRanksAsEarlier(*store, raw, {"beta", "gamm beta", "al"}, {"note", "raw"});
}

// The same over an index of many pages, written in many transactions (so FTS5 has merged some
// of its segments and is part way through merging others), whose words begin many terms each.
TEST_F(StoreTest, SearchRanksAsTheEarlierTableOverALargeIndex) {
  TempDir dir;
  const fs::path file = dir.path() / "large.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  static const char* stems[] = {"cont", "deliv", "invoic", "meet", "proj", "sched", "zeb"};
  static const char* endings[] = {"",     "s",    "ed",  "ing",   "act",  "ain", "ainer",
                                  "ract", "er",   "ers", "ual",   "a",    "o",   "ule",
                                  "ules", "uled", "ery", "eries", "ings", "ions"};
  std::mt19937 rng(17);
  auto word = [&] {
    // Some words far more often than others, as in mail, and many rare ones that lie in one or
    // two segments only.
    const size_t stem = std::min<size_t>(rng() % 8, rng() % std::size(stems));
    std::string w = std::string(stems[stem]) + endings[std::min<size_t>(rng() % 20, rng() % 24)];
    if (rng() % 3 == 0) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  for (int batch = 0; batch < 120; ++batch) {
    std::vector<Note> notes;
    for (int i = 0; i < 30; ++i) {
      std::string text;
      for (int w = static_cast<int>(rng() % 24) + 2; w > 0; --w) text += word() + " ";
      notes.push_back(note("n" + std::to_string(rng() % 3000), batch, text));
    }
    store->saveAll(notes);
    if (batch % 10 == 9) store->remove<Note>("n" + std::to_string(rng() % 3000));
  }
  // Texts whose positions of one word take more than a page of the index.
  std::string longText;
  for (int i = 0; i < 2500; ++i) longText += i % 3 ? "meeting " : "invoices ";
  store->save(note("long", 200, longText));
  store->save(note("longer", 201, longText + longText + "contain"));
  raw.exec(
      "INSERT INTO earlier(rowid,kind,id,text) SELECT rowid, kind, id, json_extract(data,'$.text') "
      "FROM docs");
  ASSERT_GE(std::stoi(raw.column("SELECT max(pgno>>1) FROM search_idx").front()), 4)
      << "terms over several pages of a segment";
  expectRanksAsEarlier(*store, raw,
                       {"cont", "contain", "container", "deliv", "invoices", "meet", "meeting",
                        "scheduled", "cont meet", "contain meeting", "deliv invoices scheduled",
                        "projo container", "contain cont", "scheduled xyzzy", "zebra", "zeb",
                        "proj zeba", "meeting co", "zebra meeting invoice"},
                       {"note"});
  expectRanksAsEarlier(
      *store, raw,
      {"meeting-invoic", "invoices-meet", "meeting-meeting-invoices", "cont-sched",
       "deliv-cont meet", "xyzzy-cont", "contain-", "meet-meet", "meeting-cont", "cont-cont"},
      {"note"});

  // Inside a transaction the index has not yet written what it was given: a word's terms are
  // still all of them.
  store->transaction([&] {
    store->save(note("fresh", 0, "contrapuntal deliverance"));
    EXPECT_EQ(store->searchIds("note", "contrap", 10), std::vector<std::string>{"fresh"});
    const auto both = store->searchIds("note", "contra deliveranc", 10);
    EXPECT_EQ(both, std::vector<std::string>{"fresh"});
  });
}

// A single word is ranked over the newest matches of each kind only, and its lists are read no
// further than those: the read stops inside a list, in the middle of another kind's entries
// (the later kind's lie above them), and at entries whose positions go on over pages, and must
// rank as the earlier table does over the same newest matches.
TEST_F(StoreTest, ABroadWordRanksAsTheEarlierTableOverItsNewestMatches) {
  TempDir dir;
  const fs::path file = dir.path() / "broad.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  // Occurrences decide the order: a long text whose positions were miscounted ranks elsewhere.
  auto text = [&](int i) {
    static const char* terms[] = {"common", "commit", "committee"};
    return repeat(terms[i % 3], 1 + i % 6) + repeat("filler", i % 5) + "words";
  };
  const int64_t ranked = NorlStore::searchRankedMatches;
  const int64_t boundary = 301;  // the newest note not ranked: its positions go on over pages
  std::vector<Note> notes;
  for (int64_t i = 0; i < ranked + 300; ++i) {
    std::string t = text(static_cast<int>(i));
    if (i == boundary || i == boundary - 1 || i == boundary + 1 || i == 4000)
      t = repeat("common", 2000 + static_cast<int>(i % 7)) + repeat("filler", 300);
    notes.push_back(note("n" + std::to_string(i), 0, t));
    if (notes.size() == 5000) {  // several segments
      store->saveAll(notes);
      notes.clear();
    }
  }
  // The newest note's positions go on over pages, past which the later kind's entries lie (the
  // segments merged into one).
  notes.push_back(note("newest", 0, repeat("committee", 2500) + repeat("common", 1000)));
  store->saveAll(notes);
  std::vector<NorlStore::Row> rows;
  for (int i = 0; i < 400; ++i)
    rows.push_back(
        {"r" + std::to_string(i), std::nullopt, 0, i % 50 == 0 ? repeat("common", 3000) : text(i)});
  store->saveRows("raw", rows);
  raw.exec("INSERT INTO search(search) VALUES ('optimize')");
  // And a segment of both kinds above it.
  store->transaction([&] {
    store->save(note("later", 0, text(4)));
    store->saveRows("raw", {{"rlater", std::nullopt, 0, text(5)}});
  });
  copyDocsToEarlier(raw);

  // A word of four letters or more is read from its terms' lists, one of two or three from the
  // prefix index's.
  for (const std::string query : {"comm", "com", "co"})
    for (const std::string kind : {"note", "raw"}) {
      const std::string where = "earlier MATCH '\"" + query + "\"*' AND kind='" + kind + "'";
      for (int limit : {5, 500})
        EXPECT_EQ(store->searchIds(kind, query, limit),
                  earlierOverNewest(raw, where, ranked, limit))
            << query << " " << kind << " " << limit;
    }
  // The read stopped between the boundary note and the one after it, both of which rank high.
  const std::vector<std::string> all = store->searchIds("note", "comm", ranked);
  EXPECT_NE(std::find(all.begin(), all.end(), "n" + std::to_string(boundary + 1)), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "n" + std::to_string(boundary)), all.end());
}

// Several words are ranked over the newest documents of each kind that every word matches. Their
// entries are read whole, from lists that hold both kinds' entries in one segment, from texts
// replaced or removed since (whose older entries a newer segment overrides), with more common
// matches than are ranked; the order must be the earlier table's over the same newest matches.
TEST_F(StoreTest, SeveralWordsRankAsTheEarlierTableOverTheirNewestMatches) {
  TempDir dir;
  const fs::path file = dir.path() / "words.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  auto text = [&](int i) {
    static const char* terms[] = {"common", "commit", "committee"};
    return repeat(terms[i % 3], 1 + i % 6) + (i % 97 ? repeat("filler", 1 + i % 4) : "") + "words";
  };
  const int64_t ranked = NorlStore::searchRankedMatches;
  std::vector<Note> notes;
  std::vector<NorlStore::Row> rows;
  // Texts without the words, so that each word weighs something.
  for (int i = 0; i < 25000; ++i)
    rows.push_back({"o" + std::to_string(i), std::nullopt, 0, "other"});
  store->saveRows("raw", rows);
  rows.clear();
  for (int64_t i = 0; i < ranked + 2000; ++i) {
    notes.push_back(note("n" + std::to_string(i), 0, text(static_cast<int>(i))));
    if (i % 40 == 0)
      rows.push_back({"r" + std::to_string(i), std::nullopt, 0, text(static_cast<int>(i / 40))});
    if (notes.size() == 4000) {  // several segments, each of both kinds
      store->transaction([&] {
        store->saveAll(notes);
        store->saveRows("raw", rows);
      });
      notes.clear();
      rows.clear();
    }
  }
  store->saveAll(notes);
  store->saveRows("raw", rows);
  // Texts replaced and removed across the whole range, in segments of their own.
  for (int i = 3; i < ranked + 2000; i += 701)
    store->save(note("n" + std::to_string(i), 0, i % 2 ? "commit" : "filler filler common"));
  for (int i = 11; i < ranked + 2000; i += 1303) store->remove<Note>("n" + std::to_string(i));
  store->saveRows("raw", {{"r40", std::nullopt, 0, "common words"}});
  copyDocsToEarlier(raw);
  // The oldest note ranked and the newest one not ranked, made the best matches of both words.
  const std::vector<std::string> boundary = raw.column(
      "SELECT id FROM earlier WHERE earlier MATCH '\"comm\"* \"fill\"*' AND kind='note' ORDER BY "
      "rowid DESC LIMIT 2 OFFSET " +
      std::to_string(ranked - 1));
  ASSERT_EQ(boundary.size(), 2u);
  for (const std::string& id : boundary) store->save(note(id, 0, repeat("filler committee", 30)));
  copyDocsToEarlier(raw);

  for (const std::string query : {"comm fill", "committee fill", "fill wor commo"})
    for (const std::string kind : {"note", "raw"}) {
      std::string match;
      std::istringstream in(query);
      for (std::string w; in >> w;) match += (match.empty() ? "\"" : " \"") + w + "\"*";
      const std::string where = "earlier MATCH '" + match + "' AND kind='" + kind + "'";
      for (int limit : {5, 500})
        EXPECT_EQ(store->searchIds(kind, query, limit),
                  earlierOverNewest(raw, where, ranked, limit))
            << query << " " << kind << " " << limit;
    }
  const std::vector<std::string> best = store->searchIds("note", "comm fill", 5);
  EXPECT_NE(std::find(best.begin(), best.end(), boundary[0]), best.end());
  EXPECT_EQ(std::find(best.begin(), best.end(), boundary[1]), best.end());
}

// A lone phrase is ranked over its newest matches, found among the newest documents holding all
// its words first: where they stand side by side in most of them, in few, and in very few; over
// texts replaced and removed since, and positions that go on over pages.
TEST_F(StoreTest, APhraseRanksAsTheEarlierTableOverItsNewestMatches) {
  TempDir dir;
  const fs::path file = dir.path() / "phrase.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  const int64_t ranked = NorlStore::searchRankedMatches;
  auto text = [&](int64_t i) {
    // "alpha beta" in a third of the texts, "beta gamma" in the rest, "gamma alpha" in few.
    const std::string row = i % 3 == 0 ? "alpha beta filler gamma " : "alpha filler beta gamma ";
    return repeat(row, 1 + static_cast<int>(i % 4)) + (i % 401 == 0 ? "alpha" : "words");
  };
  std::vector<Note> notes;
  for (int64_t i = 0; i < 2 * ranked + 6000; ++i) {
    notes.push_back(note("n" + std::to_string(i), 0, text(i)));
    if (notes.size() == 10000) {  // several segments
      store->saveAll(notes);
      notes.clear();
    }
  }
  notes.push_back(note("long", 0, repeat("beta gamma alpha", 1500)));
  store->saveAll(notes);
  for (int64_t i = 5; i < 2 * ranked + 6000; i += 907)
    store->save(note("n" + std::to_string(i), 0, i % 2 ? "beta alpha gamma" : "alpha beta"));
  for (int64_t i = 17; i < 2 * ranked + 6000; i += 1511)
    store->remove<Note>("n" + std::to_string(i));
  copyDocsToEarlier(raw);

  for (const std::string query :
       {"alpha-beta", "beta-gamma", "gamma-alpha", "beta-gam", "alpha-beta-gam", "filler-gamma"}) {
    const std::string where = "earlier MATCH '\"" + query + "\"*' AND kind='note'";
    for (int limit : {5, 500})
      EXPECT_EQ(store->searchIds("note", query, limit),
                earlierOverNewest(raw, where, ranked, limit))
          << query << " " << limit;
  }
}

// With every entry's text length read into memory at open, the ranking stays the earlier table's
// while the store's own writes change entries in place (other lengths under the same rowids),
// add and remove them, and while another connection writes to the file.
TEST_F(StoreTest, LengthsKeptInMemoryFollowEveryWrite) {
  TempDir dir;
  const fs::path file = dir.path() / "kept.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  createEarlierTable(raw);
  static const char* words[] = {"alpha", "alpine", "beta", "gamma", "delta", "omega"};
  std::mt19937 rng(17);
  auto text = [&] {
    std::string t;
    for (int w = static_cast<int>(rng() % 8) + 1; w > 0; --w)
      t += std::string(words[rng() % std::size(words)]) + " ";
    return t;
  };
  for (int i = 0; i < 300; ++i) {
    if (i % 3)
      store->save(note("n" + std::to_string(i), i, text()));
    else
      store->saveRows("raw", {NorlStore::Row{"r" + std::to_string(i), std::nullopt, 0, text()}});
  }
  // A text longer than the lengths kept in memory can say, and one whose score lies between the
  // long one's and what that would score if its length were cut short.
  auto filler = [](int words, const char* word) {
    std::string t = word;
    for (int i = 0; i < words; ++i) t += " filler";
    return t;
  };
  store->saveRows("raw", {NorlStore::Row{"long", std::nullopt, 0, filler(70000, "alpha")},
                          NorlStore::Row{"middle", std::nullopt, 0, filler(12000, "alpha")}});
  store->keepSearchFiguresLoaded();
  store->waitForSearchFigures();
  copyDocsToEarlier(raw);
  const std::vector<std::string> queries = {"alpha", "al", "beta delta", "omega", "gam alp"};
  const std::vector<std::string> kinds = {"note", "raw"};
  expectRanksAsEarlier(*store, raw, queries, kinds);

  // The store's own writes: texts replaced under the same rowids, in single saves and in one
  // transaction, a removal and new documents.
  for (int i = 1; i < 300; i += 9) store->save(note("n" + std::to_string(i), i, "alpha"));
  store->transaction([&] {
    for (int i = 2; i < 300; i += 9)
      store->save(note("n" + std::to_string(i), i, "omega beta beta omega gamma delta"));
    store->saveRows("raw", {NorlStore::Row{"r3", std::nullopt, 0, "alpha alpha"}});
  });
  store->remove<Note>("n4");
  store->save(note("late", 400, "alpha beta omega"));
  copyDocsToEarlier(raw);
  expectRanksAsEarlier(*store, raw, queries, kinds);

  // Another connection's writes the same way, then one of the store's own before any search.
  {
    auto other = open(file.string());
    for (int i = 5; i < 300; i += 9)
      other->save(note("n" + std::to_string(i), i, i % 2 ? "alpha gamma" : "omega"));
    other->saveRows("raw", {NorlStore::Row{"r6", std::nullopt, 0, "beta"}});
  }
  store->save(note("n7", 7, "alpha delta delta"));
  copyDocsToEarlier(raw);
  expectRanksAsEarlier(*store, raw, queries, kinds);
  // Again once the lengths were read anew, as those searches asked.
  store->waitForSearchFigures();
  expectRanksAsEarlier(*store, raw, queries, kinds);

  // A search whose read began before the store's own later commits ranks as of its own state,
  // though the lengths kept are of the later one (a search there read them) but for the rows
  // those commits wrote.
  {
    const NorlStore::ReadScope scope = store->readScope();
    expectRanksAsEarlier(*store, raw, queries, kinds);
    std::thread([&] {
      for (int i = 1; i < 300; i += 9)
        store->save(note("n" + std::to_string(i), i, filler(i % 2 ? 30 : 0, "omega alpha")));
      store->saveRows("raw", {NorlStore::Row{"r3", std::nullopt, 0, filler(50, "beta")}});
      for (const std::string& query : queries)
        for (const std::string& kind : kinds) store->searchIds(kind, query, 500);
    }).join();
    expectRanksAsEarlier(*store, raw, queries, kinds);
  }
  copyDocsToEarlier(raw);
  expectRanksAsEarlier(*store, raw, queries, kinds);
}

// A key-value table of rowids, as stores were made before, is copied into one without: every
// entry kept, and written and removed as before.
TEST_F(StoreTest, AnOlderKeyValueTableKeepsItsEntries) {
  TempDir dir;
  const fs::path file = dir.path() / "old.sqlite";
  {
    RawDb old(file);
    old.exec(
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO kv VALUES ('a','1'), ('b',NULL), ('c','three'), (NULL,'lost');");
  }
  auto store = open(file.string());
  EXPECT_EQ(store->value("a"), std::optional<std::string>("1"));
  EXPECT_EQ(store->value("b"), std::nullopt);
  EXPECT_EQ(store->value("c"), std::optional<std::string>("three"));
  EXPECT_TRUE(store->setValue(std::string("2"), "a"));
  store->removeValue("c");
  store.reset();
  store = open(file.string());
  EXPECT_EQ(store->value("a"), std::optional<std::string>("2"));
  EXPECT_EQ(store->value("c"), std::nullopt);
  RawDb raw(file);
  EXPECT_EQ(raw.column("SELECT key || '=' || ifnull(value,'NULL') FROM kv WHERE key NOT LIKE "
                       "'store:%' ORDER BY key"),
            (std::vector<std::string>{"a=2", "b=NULL"}));
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE name='kv' AND sql LIKE "
                       "'%WITHOUT ROWID'"),
            std::vector<std::string>{"1"});
  raw.expectWhole();
}

// A long value lives out of the key-value table's b-tree, whose key searches otherwise read
// the whole of an entry they meet; it reads back the same through every change, across opens,
// and a store made before (a long text in kv itself) has it moved.
TEST_F(StoreTest, LongValuesLiveOutOfTheKeyTable) {
  TempDir dir;
  const fs::path file = dir.path() / "long.sqlite";
  const std::string longText(100000, 'x');
  const std::string edge(512, 'e');
  const std::string overEdge(513, 'o');
  {
    RawDb old(file);
    old.exec(
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
        "INSERT INTO kv VALUES ('old', printf('%.*c', 2000, 'y')), ('small', 's');");
  }
  auto store = open(file.string());
  auto longKeys = [&] {
    RawDb raw(file);
    return raw.column("SELECT key FROM kv_long ORDER BY key");
  };
  EXPECT_EQ(store->value("old"), std::optional<std::string>(std::string(2000, 'y')));
  EXPECT_EQ(store->value("small"), std::optional<std::string>("s"));
  EXPECT_EQ(longKeys(), std::vector<std::string>{"old"});

  EXPECT_TRUE(store->setValue(longText, "a"));
  EXPECT_TRUE(store->setValue(edge, "b"));
  EXPECT_TRUE(store->setValue(overEdge, "c"));
  EXPECT_EQ(store->value("a"), std::optional<std::string>(longText));
  EXPECT_EQ(store->value("b"), std::optional<std::string>(edge));
  EXPECT_EQ(store->value("c"), std::optional<std::string>(overEdge));
  EXPECT_EQ(longKeys(), (std::vector<std::string>{"a", "c", "old"}));
  {
    RawDb raw(file);
    EXPECT_EQ(raw.column("SELECT max(length(CAST(value AS BLOB))) FROM kv"),
              std::vector<std::string>{"512"});
  }
  // Long to short, short to long, removed: in this store and in one opened after.
  EXPECT_TRUE(store->setValue(std::string("short"), "a"));
  EXPECT_TRUE(store->setValue(longText, "b"));
  store.reset();
  store = open(file.string());
  EXPECT_EQ(store->value("a"), std::optional<std::string>("short"));
  EXPECT_EQ(store->value("b"), std::optional<std::string>(longText));
  store->removeValue("c");
  store->removeValue("old");
  EXPECT_TRUE(store->setValue(std::string("t"), "b"));
  EXPECT_EQ(store->value("b"), std::optional<std::string>("t"));
  EXPECT_EQ(store->value("c"), std::nullopt);
  EXPECT_EQ(store->value("old"), std::nullopt);
  EXPECT_EQ(longKeys(), std::vector<std::string>{});
  EXPECT_TRUE(store->setValue(longText, "d"));
  store->eraseAll();
  EXPECT_EQ(store->value("d"), std::nullopt);
  EXPECT_EQ(longKeys(), std::vector<std::string>{});
  store.reset();
  RawDb raw(file);
  raw.expectWhole();
}

// A store whose search index was built another way (the earlier table that kept the text, or
// another version of the search texts) gets it built again from the documents, once.
TEST_F(StoreTest, AStaleSearchIndexIsRebuiltOnceWhenOpened) {
  TempDir dir;
  const fs::path file = dir.path() / "old.sqlite";
  {
    RawDb old(file);
    old.exec(
        "CREATE TABLE docs (kind TEXT NOT NULL, id TEXT NOT NULL, parent TEXT, sort REAL NOT NULL "
        "DEFAULT 0, data BLOB NOT NULL, PRIMARY KEY (kind, id));"
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE VIRTUAL TABLE search USING fts5(kind UNINDEXED, id UNINDEXED, text, "
        "prefix='2 3', tokenize='unicode61 remove_diacritics 2');");
    for (int i = 0; i < 60; ++i) {
      const std::string id = "n" + std::to_string(i);
      const std::string text = i % 3 ? "plain words" : "rebuilt entry";
      old.exec("INSERT INTO docs(kind,id,sort,data) VALUES ('note','" + id + "'," +
               std::to_string(i) + ",'{\"id\":\"" + id + "\",\"sort\":" + std::to_string(i) +
               ",\"text\":\"" + text + "\",\"count\":0}');");
      old.exec("INSERT INTO search(rowid,kind,id,text) SELECT rowid,kind,id,'" + text +
               "' FROM docs WHERE id='" + id + "';");
    }
    // Neither a kind that is not searchable nor a document that does not decode gets an entry.
    old.exec(
        "INSERT INTO docs(kind,id,data) VALUES ('k0','x','{\"id\":\"x\"}'), "
        "('note','broken','{\"id\":\"broken\",\"text\":\"rebuilt\"}');");
  }
  LogCapture log;
  auto store = open(file.string());
  EXPECT_TRUE(log.contains("Rebuilding the search index"));
  EXPECT_TRUE(log.contains("Rebuilt the search index: 60 entries"));
  EXPECT_EQ(store->searchIds("note", "reb", 100).size(), 20u);
  store->save(note("n3", 3, "other words"));
  store->remove<Note>("n6");
  EXPECT_EQ(store->searchIds("note", "reb", 100).size(), 18u);
  EXPECT_EQ(store->searchIds("note", "other", 100), std::vector<std::string>{"n3"});
  RawDb raw(file);
  EXPECT_EQ(raw.column("SELECT count(*) FROM search_docsize"), std::vector<std::string>{"59"});
  raw.exec("INSERT INTO search(search) VALUES ('integrity-check')");

  store.reset();
  log.clear();
  store = open(file.string());
  EXPECT_FALSE(log.contains("Rebuilding the search index")) << "only once";
  EXPECT_EQ(store->searchIds("note", "wo", 100).size(), 41u);

  // Another version of the search texts: the index is built again from the stored documents.
  store.reset();
  raw.exec("UPDATE kv SET value='0' WHERE key='store:searchIndex'");
  store = open(file.string());
  EXPECT_TRUE(log.contains("Rebuilt the search index: 59 entries"));
  EXPECT_EQ(store->searchIds("note", "other", 100), std::vector<std::string>{"n3"});
  EXPECT_EQ(store->searchIds("note", "wo", 100).size(), 41u);

  // A store whose index cannot be built does not open (its old entries could not be taken out
  // exactly), and keeps what it had for the next try.
  store.reset();
  raw.exec("UPDATE kv SET value='0' WHERE key='store:searchIndex'");
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key='store:searchIndex' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(open(file.string()), StoreError);
  EXPECT_TRUE(log.contains("Cannot rebuild the search index: SQLite: refused"));
  EXPECT_EQ(raw.column("SELECT value FROM kv WHERE key='store:searchIndex'"),
            std::vector<std::string>{"0"});
  raw.exec("DROP TRIGGER refuse");
  store = open(file.string());
  EXPECT_EQ(store->searchIds("note", "other", 100), std::vector<std::string>{"n3"});
}

TEST_F(StoreTest, SearchRanksBetterMatchesFirst) {
  auto store = open();
  store->saveAll(std::vector<Note>{
      note("weak", 0, "invoice attached and a long text about many other things entirely"),
      note("strong", 0, "invoice invoice invoice")});
  EXPECT_EQ(store->searchIds("note", "invoice", 10), (std::vector<std::string>{"strong", "weak"}));
}

TEST_F(StoreTest, FailedSaveRollsBackTheWholeBatchAndPostsNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "f.sqlite";
  auto store = open(file.string());
  listen(*store);
  store->save(note("keep", 1, "old text"));
  pass(0.06);
  posts.clear();

  RawDb raw(file);
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  try {
    store->saveAll(
        std::vector<Note>{note("keep", 2, "new text"), note("fresh", 0, "fresh"), note("bad")});
    FAIL() << "the save went through";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "SQLite: refused");
  }
  EXPECT_EQ(store->get<Note>("keep")->sort, 1);
  EXPECT_FALSE(store->get<Note>("fresh"));
  EXPECT_EQ(store->searchIds("note", "old", 10), std::vector<std::string>{"keep"});
  EXPECT_TRUE(store->searchIds("note", "fresh", 10).empty());
  pass(0.06);
  EXPECT_TRUE(posts.empty());

  // The store keeps working afterwards.
  raw.exec("DROP TRIGGER refuse;");
  store->save(note("fresh", 0, "fresh"));
  EXPECT_EQ(store->searchIds("note", "fresh", 10), std::vector<std::string>{"fresh"});
}

TEST_F(StoreTest, TransactionKeepsAllWritesAcrossKindsOrNone) {
  TempDir dir;
  const fs::path file = dir.path() / "t.sqlite";
  auto store = open(file.string());
  listen(*store);
  RawDb raw(file);
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // A failure late in the transaction takes every earlier write of every kind with it.
  EXPECT_THROW(store->transaction([&] {
    store->setValue("c1", "thread:x");
    store->save(Other<0>{"conv"});
    store->saveAll(std::vector<Note>{note("m1", 0, "body one")});
    store->remove<Note>("never-saved");
    store->save(note("bad"));
  }),
               StoreError);
  EXPECT_FALSE(store->value("thread:x"));
  EXPECT_FALSE(store->get<Other<0>>("conv"));
  EXPECT_FALSE(store->get<Note>("m1"));
  EXPECT_TRUE(store->searchIds("note", "body", 10).empty());
  pass(0.06);
  EXPECT_TRUE(posts.empty()) << "a rolled-back transaction announces nothing";

  // A failed batch caught inside the transaction undoes only itself; the rest commits, and the
  // kinds are announced once after the commit.
  const int kept = store->transaction([&] {
    store->save(Other<0>{"conv"});
    EXPECT_THROW(store->saveAll(std::vector<Note>{note("m2", 0, "two"), note("bad")}), StoreError);
    store->save(note("m3", 0, "three"));
    pass(0.06);
    EXPECT_TRUE(posts.empty()) << "nothing is announced before the commit";
    return 7;
  });
  EXPECT_EQ(kept, 7);
  EXPECT_TRUE(store->get<Other<0>>("conv"));
  EXPECT_FALSE(store->get<Note>("m2"));
  EXPECT_EQ(store->searchIds("note", "three", 10), std::vector<std::string>{"m3"});
  pass(0.06);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], (std::set<std::string>{"k0", "note"}));
}

// What a reader compares to skip a read: one step for each commit, none for what rolls back.
TEST_F(StoreTest, CommitCountStepsOncePerCommit) {
  EXPECT_FALSE(open()->commitCount()) << "a store in memory counts nothing";
  TempDir dir;
  auto store = open((dir.path() / "c.sqlite").string());
  const std::optional<uint64_t> start = store->commitCount();
  ASSERT_TRUE(start);
  store->save(note("a"));
  EXPECT_EQ(store->commitCount(), *start + 1);
  store->transaction([&] {
    store->save(note("b"));
    store->saveAll(std::vector<Note>{note("c"), note("d")});
    EXPECT_EQ(store->commitCount(), *start + 1) << "counted before its commit";
  });
  EXPECT_EQ(store->commitCount(), *start + 2);
  EXPECT_THROW(store->transaction([&] {
    store->save(note("e"));
    throw StoreError::sqlite("refused");
  }),
               StoreError);
  EXPECT_FALSE(store->get<Note>("e"));
  EXPECT_EQ(store->commitCount(), *start + 2);
  (void)store->get<Note>("a");
  EXPECT_EQ(store->commitCount(), *start + 2) << "a read commits nothing";
}

TEST_F(StoreTest, WritesWaitForAnotherConnectionsLockAndFailOnlyPastTheWait) {
  TempDir dir;
  const fs::path file = dir.path() / "busy.sqlite";
  auto store = open(file.string());
  store->save(note("a", 1, "text"));
  store->setValue("old", "cursor");

  // A write that meets the lock waits for it rather than failing at once.
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE;");
  auto waiting = std::async(std::launch::async, [&] { store->save(note("waited")); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  other.exec("COMMIT;");
  EXPECT_NO_THROW(waiting.get());
  EXPECT_TRUE(store->get<Note>("waited"));

  listen(*store);
  pass(0.06);
  posts.clear();
  store->setBusyWait(std::chrono::milliseconds(20));
  other.exec("BEGIN IMMEDIATE;");
  LogCapture log;
  EXPECT_THROW(store->save(note("b")), StoreError);
  EXPECT_THROW(store->remove<Note>("a"), StoreError);
  EXPECT_THROW(store->update<Note>("a", [](Note& n) { n.count = 1; }), StoreError);
  store->setValue("new", "cursor");
  EXPECT_TRUE(log.contains("Cannot write the key-value entry cursor: database is locked"));
  // Reads still work (WAL) and never throw.
  EXPECT_TRUE(store->get<Note>("a"));
  EXPECT_EQ(store->value("cursor"), "old");
  other.exec("ROLLBACK;");

  pass(0.06);
  EXPECT_TRUE(posts.empty()) << "failed writes mark nothing";
  store->remove<Note>("a");
  EXPECT_FALSE(store->get<Note>("a"));
}

// Another program holds the write lock: writes queued behind one that waits it out count their
// wait in line against the same bound, so none waits much past it, where each began a whole wait
// of its own when its turn came (the fourth of four waited four bounds).
TEST_F(StoreTest, WritesQueuedBehindALockHeldElsewhereWaitOneBoundInAll) {
  TempDir dir;
  const fs::path file = dir.path() / "busy.sqlite";
  auto store = open(file.string());
  store->save(note("a", 1, "text"));
  constexpr auto kBound = std::chrono::milliseconds(1500);
  store->setBusyWait(kBound);
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE;");
  std::vector<std::future<std::chrono::steady_clock::duration>> writers;
  for (int i = 0; i < 4; ++i)
    writers.push_back(std::async(std::launch::async, [&, i] {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_THROW(store->save(note("w" + std::to_string(i))), StoreError);
      return std::chrono::steady_clock::now() - start;
    }));
  for (auto& w : writers) EXPECT_LT(w.get(), 2 * kBound);
  other.exec("ROLLBACK;");
  store->save(note("after"));
  EXPECT_TRUE(store->get<Note>("after"));
}

// A disk with no room left (a small file system of the test's own, filled up): every write fails
// as a full disk, told once to the log and once to whoever listens, with the owner's sentence;
// reads go on; once there is room again (seen by a look or by a write that goes through) one line
// says so with how many writes were refused, the listener is told, and writes are taken again.
TEST_F(StoreTest, AFullDiskIsToldOnceAndItsEndWithACount) {
  test::SmallDisk disk(16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  auto store = open((disk.path() / "norl.sqlite").string());
  store->save(note("a", 1, "kept"));
  std::vector<std::string> told;
  int back = 0;
  store->onDiskFull([&](const std::string& sentence) { told.push_back(sentence); });
  store->onRoomAgain([&] { ++back; });

  LogCapture log;
  disk.fill();
  const std::string big(64 << 10, 'x');
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    try {
      store->save(note("n" + std::to_string(i), 2, big));
    } catch (const StoreError& e) {
      EXPECT_TRUE(isDiskFull(e)) << e.what();
      ++refused;
    }
  }
  EXPECT_GE(refused, 40) << "the filler left room for more than a few writes";
  EXPECT_FALSE(store->setValue(big, "k"));
  EXPECT_TRUE(store->diskFull());
  EXPECT_TRUE(store->lookForRoom()) << "still full";
  queue.runReady();
  EXPECT_EQ(told, std::vector<std::string>{NorlStore::diskFullSentence});
  auto lines = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : log.records()) n += r.message.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(lines("is full: refusing every change"), 1);
  EXPECT_EQ(lines("Cannot write the key-value entry"), 0);
  EXPECT_TRUE(store->get<Note>("a")) << "reads go on";

  disk.free();
  EXPECT_FALSE(store->lookForRoom());
  queue.runReady();
  EXPECT_EQ(back, 1);
  EXPECT_EQ(lines("again: taking changes"), 1);
  EXPECT_TRUE(log.contains("refused meanwhile")) << "with the count";
  store->save(note("after", 3, "fits"));
  EXPECT_TRUE(store->get<Note>("after"));
}

TEST_F(StoreTest, DeleteChildrenRemovesEveryReadableChild) {
  auto store = open();
  listen(*store);
  store->saveAll(
      std::vector<Note>{note("c1", 1, "x", "p"), note("c2", 2, "x", "p"), note("c3", 3, "x", "q")});
  store->saveRows("note", {NorlStore::Row{"broken", "p", 4, "{}"}});
  store->deleteChildren<Note>("p");
  EXPECT_EQ(idsOf(store->all<Note>()), std::vector<std::string>{"c3"});
  EXPECT_TRUE(store->documentData("note", "broken")) << "an unreadable child is not listed";
  EXPECT_EQ(store->searchIds("note", "x", 10), std::vector<std::string>{"c3"});
}

TEST_F(StoreTest, ConcurrentUpdatesNeverLoseAChange) {
  auto store = open();
  store->save(note("counter"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) store->update<Note>("counter", [](Note& n) { ++n.count; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->get<Note>("counter")->count, 1000);
}

TEST_F(StoreTest, ReadsGoOnBesideAnOpenWriteAndNeverSeeHalfOfIt) {
  TempDir dir;
  auto store = open((dir.path() / "r.sqlite").string());
  store->saveAll(std::vector<Note>{note("a", 1, "old words"), note("b", 1)});
  store->setValue("old", "cursor");

  std::promise<void> written, readersDone;
  std::future<void> wait = readersDone.get_future();
  std::thread writer([&] {
    store->transaction([&] {
      store->save(note("a", 2, "new words"));
      store->save(note("c", 3));
      store->setValue("new", "cursor");
      // The writing thread reads its own uncommitted writes.
      EXPECT_EQ(store->get<Note>("a")->sort, 2);
      EXPECT_EQ(store->value("cursor"), "new");
      written.set_value();
      wait.wait();
    });
  });
  written.get_future().wait();

  // Readers on other threads neither wait for the writer nor see any of its transaction.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&] {
        EXPECT_EQ(store->get<Note>("a")->sort, 1);
        EXPECT_FALSE(store->get<Note>("c"));
        EXPECT_EQ(idsOf(store->documents<Note>({"a", "b", "c"})),
                  (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(store->all<Note>().size(), 2u);
        EXPECT_EQ(store->value("cursor"), "old");
        EXPECT_EQ(store->searchIds("note", "old", 10), std::vector<std::string>{"a"});
      });
    for (auto& t : readers) t.join();
  });
  const bool finished = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  readersDone.set_value();
  writer.join();
  ASSERT_TRUE(finished) << "reads waited for the writer";

  EXPECT_EQ(store->get<Note>("a")->sort, 2);
  EXPECT_TRUE(store->get<Note>("c"));
  EXPECT_EQ(store->searchIds("note", "new", 10), std::vector<std::string>{"a"});
  EXPECT_EQ(store->value("cursor"), "new");
}

// Readers of a WAL file take its write lock for a moment when they meet a commit half way, so the
// writer must wait those moments out: every update here has to go through.
TEST_F(StoreTest, ManyReadersShareTheConnectionPool) {
  TempDir dir;
  auto store = open((dir.path() / "p.sqlite").string());
  store->save(note("counter"));
  std::atomic<bool> failed{false};
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < NorlStore::readConnections * 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        if (!store->get<Note>("counter")) failed = true;
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        try {
          store->update<Note>("counter", [](Note& n) { ++n.count; });
        } catch (const StoreError& e) {
          std::lock_guard guard(errorsMutex);
          errors.emplace_back(e.what());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(store->get<Note>("counter")->count, 600);
}

// Searches remember what they looked up on a read connection (a hit's id, parent and sort key, a
// parent's sort key) only until something is committed: a change saved by the store or written
// by another connection to the file is what the next search finds.
TEST_F(StoreTest, SearchLookupsFollowEveryCommit) {
  TempDir dir;
  const fs::path file = dir.path() / "l.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  store->save(note("p", 10, "parent"));
  store->save(note("a", 1, "pear", "p"));
  auto looked = [&] {
    std::vector<std::string> out;
    for (const auto& h : store->searchHits("note", "pear", 10))
      out.push_back(h.id + " " + h.parent.value_or("-") + " " + std::to_string(h.sort));
    for (const auto& k : store->sortKeys("note", {"p", "a", "none"}))
      out.push_back(k ? std::to_string(*k) : "-");
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(looked(), (V{"a p 1.000000", "10.000000", "1.000000", "-"}));
  EXPECT_EQ(looked(), (V{"a p 1.000000", "10.000000", "1.000000", "-"}));
  store->save(note("a", 2, "pear", "q"));
  store->save(note("p", 20, "parent"));
  EXPECT_EQ(looked(), (V{"a q 2.000000", "20.000000", "2.000000", "-"}));
  raw.exec("UPDATE docs SET sort=30, parent='r' WHERE id='a'");
  raw.exec("UPDATE docs SET sort=40 WHERE id='p'");
  EXPECT_EQ(looked(), (V{"a r 30.000000", "40.000000", "30.000000", "-"}));
}

// The bytes of a stored note's member `key` (a string), or none.
template <const char* key>
std::string_view memberOf(std::string_view data) {
  const std::string open = std::string("\"") + key + "\":\"";
  const size_t at = data.find(open);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + open.size();
  return data.substr(begin, data.find('"', begin) - begin);
}
constexpr char kTextKey[] = "text";
constexpr char kIdKey[] = "id";

// The rows wanted for a part of them are those a scan of the newest rows finds, newest first,
// whether a read connection serves them from the parts it kept or reads on past them: after an
// early stop, for a smaller or larger limit, for another part, and after a change saved by the
// store or written to the file by another connection.
TEST_F(StoreTest, NewestRowsWantedForAPartFollowEveryCommit) {
  TempDir dir;
  const fs::path file = dir.path() / "n.sqlite";
  auto store = open(file.string());
  RawDb raw(file);
  std::vector<Note> notes;
  for (int i = 0; i < 30; ++i)
    notes.push_back(
        note("n" + std::to_string(i), i, i % 3 == 0 ? "pear " + std::to_string(i) : "plum"));
  store->saveAll(notes);
  auto wanted = [&](NorlStore::RowPart part, std::string_view word, int64_t limit,
                    size_t most = SIZE_MAX) {
    std::vector<std::string> out;
    store->eachNewestDataWhere(
        "note", limit, part,
        [&](std::string_view p) { return p.find(word) != std::string_view::npos; },
        [&](std::string_view data) {
          out.push_back(tryDecodeJson<Note>(data)->id);
          return out.size() < most;
        });
    return out;
  };
  const auto text = &memberOf<kTextKey>;
  using V = std::vector<std::string>;
  const V pears{"n27", "n24", "n21", "n18", "n15", "n12", "n9", "n6", "n3", "n0"};
  EXPECT_EQ(wanted(text, "pear", 100, 2), (V{"n27", "n24"}));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(wanted(text, "pear", 100), pears);
    EXPECT_EQ(wanted(text, "pear", 10), (V{"n27", "n24", "n21"}));
    EXPECT_EQ(wanted(text, "pear", 0), V{});
  }
  EXPECT_EQ(wanted(&memberOf<kIdKey>, "n2", 100),
            (V{"n29", "n28", "n27", "n26", "n25", "n24", "n23", "n22", "n21", "n20", "n2"}));
  EXPECT_EQ(wanted(text, "pear", 100), pears);
  EXPECT_EQ(wanted(text, "plum", 3), (V{"n29", "n28"}));

  store->save(note("n1", 40, "pear late"));
  store->save(note("n27", 27, "plum"));
  EXPECT_EQ(wanted(text, "pear", 7), (V{"n1", "n24"}));
  raw.exec("UPDATE docs SET sort=-1 WHERE id='n24'");
  raw.exec("UPDATE docs SET data=replace(data,'plum','pear') WHERE id='n29'");
  EXPECT_EQ(wanted(text, "pear", 7), (V{"n1", "n29"}));
  EXPECT_EQ(wanted(text, "pear", 100).back(), "n24");
}

// A read scope holds one committed state for its thread until it ends; the next scope sees
// everything committed meanwhile, whatever its cache kept.
TEST_F(StoreTest, AReadScopeReadsOneCommittedState) {
  TempDir dir;
  auto store = open((dir.path() / "scope.sqlite").string());
  store->saveAll(std::vector<Note>{note("a", 1, "first"), note("b", 2, "kept")});
  DecodeCache cache;
  {
    const auto scope = store->readScope(&cache);
    EXPECT_EQ(store->get<Note>("a")->text, "first");
    std::thread([&] {
      store->save(note("a", 1, "second"));
      store->save(note("c", 3));
      EXPECT_EQ(store->get<Note>("a")->text, "second") << "other threads are not held";
    }).join();
    EXPECT_EQ(store->get<Note>("a")->text, "first");
    EXPECT_EQ(idsOf(store->all<Note>()), (std::vector<std::string>{"a", "b"}));
    {
      const auto inner = store->readScope();
      EXPECT_FALSE(store->get<Note>("c"));
    }
    EXPECT_FALSE(store->get<Note>("c")) << "an inner scope's end ends nothing";
    const auto held = store->lock();
    EXPECT_EQ(store->get<Note>("a")->text, "second") << "under the lock reads go to the writer";
  }
  const auto scope = store->readScope(&cache);
  EXPECT_EQ(store->get<Note>("a")->text, "second");
  const auto notes = store->all<Note>();
  EXPECT_EQ(idsOf(notes), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(notes[1].text, "kept");
}

// The cache hands out exactly what decoding gives: per type (one text can decode as two types),
// nothing for bytes that do not decode, and the same after its shards were dropped for room (by
// count or by bytes) and for texts too large to keep.
TEST(DecodeCache, GivesWhatDecodingGives) {
  DecodeCache cache(8, 8 * 1024);
  const std::string text = encodeJson(note("a", 1, "words"));
  for (int pass = 0; pass < 2; ++pass) {
    const auto n = cache.decode<Note>(text);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text, "words");
    const auto other = cache.decode<Other<0>>(text);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->id, "a");
    EXPECT_FALSE(cache.decode<Note>(R"({"id":"x"})"));
    const auto large = cache.decode<Note>(encodeJson(note("big", 2, std::string(5000, 'x'))));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->text.size(), 5000u);
  }
  DecodeCache byBytes(1000, 8 * 1024);  // room for many texts, but not for their bytes
  for (DecodeCache* c : {&cache, &byBytes})
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 100; ++i) {
        const std::string text = std::to_string(i) + std::string(static_cast<size_t>(i) * 2, 'y');
        const auto n = c->decode<Note>(encodeJson(note(std::to_string(i), i, text)));
        ASSERT_TRUE(n);
        EXPECT_EQ(n->id, std::to_string(i));
        EXPECT_EQ(n->text, text);
      }
}

TEST_F(StoreTest, SettingsReadDefaultsAndUpdateUnderTheLock) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.sqlite";
  auto store = open(file.string());
  listen(*store);
  EXPECT_EQ(store->settings().serverPort, AppSettings::kDefaultServerPort);

  store->saveRows("settings", {NorlStore::Row{"app", std::nullopt, 0, "[1,2]"}});
  EXPECT_EQ(store->settings().rules, SendingRules()) << "undecodable settings read as defaults";

  store->updateSettings([](AppSettings& s) { s.rules.undoSeconds = 20; });
  EXPECT_EQ(store->settings().rules.undoSeconds, 20);
  EXPECT_TRUE(store->get<AppSettings>("app"));
  pass(0.06);
  ASSERT_FALSE(posts.empty());
  EXPECT_TRUE(posts.back().contains("settings"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) store->updateSettings([](AppSettings& s) { ++s.serverPort; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->settings().serverPort, AppSettings::kDefaultServerPort + 200);

  store->setBusyWait(std::chrono::milliseconds(20));
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE;");
  LogCapture log;
  store->updateSettings([](AppSettings& s) { s.demoMode = true; });  // does not throw
  other.exec("ROLLBACK;");
  EXPECT_FALSE(store->settings().demoMode);
  EXPECT_TRUE(log.contains("Cannot save the settings: SQLite: database is locked"));
}

TEST_F(StoreTest, EraseAllInsideATransactionIsPartOfIt) {
  auto store = open();
  store->save(note("a", 0, "kept words"));
  store->setValue("1", "k");
  EXPECT_THROW(store->transaction([&] {
    store->eraseAll();
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_TRUE(store->get<Note>("a"));
  EXPECT_EQ(store->value("k"), "1");
  EXPECT_EQ(store->searchIds("note", "kept", 10), std::vector<std::string>{"a"});

  store->transaction([&] {
    store->eraseAll();
    store->save(note("b", 0, "fresh"));
  });
  EXPECT_FALSE(store->get<Note>("a"));
  EXPECT_EQ(store->searchIds("note", "fresh", 10), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace norl
