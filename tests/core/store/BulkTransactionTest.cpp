#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/store/WalWriteBuffer.h"
#include "core/support/SpawnSelf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

Message message(const std::string& id, const std::string& body) {
  Message m;
  m.id = id;
  m.conversationId = "c";
  m.subject = "Subject";
  m.bodyText = "shared " + body;
  return m;
}

class BulkTransactionTest : public ::testing::Test {
 protected:
  BulkTransactionTest() {
    std::string tmpl = (fs::temp_directory_path() / "norl-bulk-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
  }
  ~BulkTransactionTest() override {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<std::string> found(const std::string& word) {
    auto ids = store->searchIds(Message::kind, word, 100);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  fs::path dir;
  FixedClock clock{dateFromSeconds(1000)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
};

using Ids = std::vector<std::string>;

// The entries written at the commit end as if each write had made its own at once: a rolled-back
// savepoint leaves none, a second save replaces the first, a removal takes its entry along.
TEST_F(BulkTransactionTest, EntriesAtTheCommitMatchWhatEachWriteLeft) {
  store->save(message("kept", "before"));
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("a", "alpha"));
    EXPECT_THROW(store->transaction([&] {
      store->save(message("b", "bravo"));
      store->save(message("kept", "changed"));
      throw StoreError::sqlite("refused");
    }),
                 StoreError);
    store->save(message("c", "charlie"));
    store->save(message("c", "delta"));
    store->save(message("d", "echo"));
    store->remove<Message>("d");
    store->transaction([&] { store->save(message("e", "foxtrot")); });
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"a", "c", "e", "kept"}));
  EXPECT_EQ(found("alpha"), Ids{"a"});
  EXPECT_EQ(found("before"), Ids{"kept"});
  EXPECT_EQ(found("delta"), Ids{"c"});
  for (const char* gone : {"bravo", "changed", "charlie", "echo"})
    EXPECT_EQ(found(gone), Ids{}) << gone;
  EXPECT_EQ(found("foxtrot"), Ids{"e"});
  EXPECT_FALSE(store->get<Message>("b"));

  // Saving what is stored, in a later bulk transaction, keeps one entry per document.
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("a", "alpha"));
    store->save(message("c", "delta"));
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"a", "c", "e", "kept"}));
}

// Transactions opened under a cover take no savepoint: they are undone with the one covering
// them, and once the cover ends an inner transaction is undone alone again.
TEST_F(BulkTransactionTest, CoveredTransactionsGoWithTheOneCoveringThem) {
  store->save(message("kept", "before"));
  {
    NorlStore::Transaction tx = store->beginBulk();
    EXPECT_THROW(store->transaction([&] {
      const NorlStore::Covered covered = store->cover();
      store->transaction([&] { store->save(message("a", "alpha")); });
      store->saveAll(std::vector<Message>{message("kept", "changed"), message("b", "bravo")});
      throw StoreError::sqlite("refused");
    }),
                 StoreError);
    store->transaction([&] {
      {
        const NorlStore::Covered covered = store->cover();
        store->transaction([&] { store->save(message("c", "charlie")); });
      }
      EXPECT_THROW(store->transaction([&] {
        store->save(message("d", "delta"));
        throw StoreError::sqlite("refused");
      }),
                   StoreError);
      store->save(message("e", "echo"));
    });
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"c", "e", "kept"}));
  EXPECT_EQ(found("before"), Ids{"kept"});
  for (const char* gone : {"alpha", "bravo", "changed", "delta"})
    EXPECT_EQ(found(gone), Ids{}) << gone;
  EXPECT_EQ(store->get<Message>("kept")->bodyText, "shared before");
  RawDb(dir / "norl.sqlite").expectWhole();
}

TEST_F(BulkTransactionTest, RollbackAndEraseInsideABulkTransaction) {
  store->save(message("old", "older"));
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("lost", "lost"));
  }  // ended without a commit
  EXPECT_EQ(found("shared"), Ids{"old"});
  EXPECT_FALSE(store->get<Message>("lost"));

  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("before", "before"));
    store->eraseAll();
    store->save(message("after", "after"));
    tx.commit();
  }
  EXPECT_EQ(found("shared"), Ids{"after"});

  // An erase undone with its savepoint keeps the entries written before it.
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("next", "next"));
    EXPECT_THROW(store->transaction([&] {
      store->eraseAll();
      throw StoreError::sqlite("refused");
    }),
                 StoreError);
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"after", "next"}));

  // The store goes on writing entries at once afterwards.
  store->save(message("plain", "plain"));
  EXPECT_EQ(found("plain"), Ids{"plain"});
}

// Threads written as a bulk ingest writes them (a conversation, then its messages, some of them
// written again later) leave an index that answers every search as writing them one by one does,
// ranking included.
TEST_F(BulkTransactionTest, InterleavedKindsSearchAsWrittenOneByOne) {
  NorlStore plain((dir / "plain.sqlite").string(), queue);
  auto writeAll = [](NorlStore& s) {
    const char* words[] = {"alpha", "bravo", "charlie", "delta"};
    for (int t = 0; t < 12; ++t) {
      Conversation c;
      c.id = "c" + std::to_string(t);
      c.subject = std::string("thread ") + words[t % 4];
      c.snippet = "shared " + std::string(words[(t + 1) % 4]);
      s.save(c);
      std::vector<Message> ms;
      for (int m = 0; m <= t % 3; ++m) {
        Message msg = message("m" + std::to_string(t) + "-" + std::to_string(m),
                              std::string(words[(t + m) % 4]) + " " + words[m % 4]);
        msg.conversationId = c.id;
        ms.push_back(msg);
      }
      s.saveAll(ms);
      if (t % 5 == 4) s.save(message("m" + std::to_string(t - 3) + "-0", "delta delta rewritten"));
    }
  };
  writeAll(plain);
  {
    NorlStore::Transaction tx = store->beginBulk();
    writeAll(*store);
    tx.commit();
  }
  for (const char* word : {"shared", "alpha", "bravo", "charlie", "delta", "rewritten", "thread"})
    for (std::string_view kind : {Message::kind, Conversation::kind})
      EXPECT_EQ(store->searchIds(kind, word, 100), plain.searchIds(kind, word, 100))
          << kind << " " << word;
  EXPECT_EQ(store->searchIds(Message::kind, "delta", 100).size(), 8u);
}

// A bulk ingest killed at any moment, in a commit or between two, leaves a store that opens
// whole, with every batch whose commit had returned and no part of any other.
TEST_F(BulkTransactionTest, AKilledIngestKeepsEveryReturnedCommitWhole) {
  store.reset();
  const std::string file = (dir / "cut.sqlite").string();
  constexpr int kPerBatch = 100;
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(reports[0]);
    try {
      ManualMainQueue childQueue{clock};
      NorlStore child(file, childQueue);
      for (int batch = 0; batch < 10000; ++batch) {
        NorlStore::Transaction tx = child.beginBulk();
        for (int i = 0; i < kPerBatch; ++i) {
          // Each batch writes a few hundred pages to the log: several writes' worth.
          std::string body = "mark" + std::to_string(batch);
          for (int w = 0; w < 300; ++w)
            body += " word" + std::to_string((batch * 7919 + i * 31 + w * 13) % 5000);
          child.save(message(std::to_string(batch) + "-" + std::to_string(i), body));
        }
        tx.commit();
        if (::write(reports[1], &batch, sizeof batch) != sizeof batch) break;
      }
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(reports[1]);
  int last = -1;
  for (int got = 0; last < 5 && ::read(reports[0], &got, sizeof got) == sizeof got;) last = got;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  for (int got = 0; ::read(reports[0], &got, sizeof got) == sizeof got;) last = got;
  ::close(reports[0]);
  ASSERT_GE(last, 5);

  RawDb(file).expectWhole();
  store = std::make_unique<NorlStore>(file, queue);
  for (int batch = 0; batch <= last; ++batch)
    EXPECT_EQ(store->searchIds(Message::kind, "mark" + std::to_string(batch), 1000).size(),
              size_t{kPerBatch})
        << batch;
  const size_t stored = store->searchIds(Message::kind, "shared", 1000000).size();
  EXPECT_EQ(stored % kPerBatch, 0u) << "part of a batch";
  EXPECT_GE(stored, size_t{kPerBatch} * static_cast<size_t>(last + 1));
  store->save(message("after", "afterwards"));
  EXPECT_EQ(store->searchIds(Message::kind, "afterwards", 10), Ids{"after"});
}

// The store's file system keeps SQLite's temporary files in memory up to a bound, then on disk: a
// savepoint's record of the pages it changed (far past what SQLite holds by itself before it opens
// one), written over again by the next savepoint, a sort too large for its memory, a temporary
// table, and the drop of a full-text table inside a transaction, whose freed pages secure delete
// records one by one (past the bound on a large index: it failed as out of memory at 2 GB).
void temporaryFilesServe();

TEST(StoreFiles, TemporaryFilesInMemoryServeSavepointsSortsAndTables) {
  for (const long long bound : {256LL << 20, 64LL << 10}) {
    SCOPED_TRACE("kept in memory up to " + std::to_string(bound) + " bytes");
    keepTemporaryFilesInMemoryUpTo(bound);
    temporaryFilesServe();
  }
  keepTemporaryFilesInMemoryUpTo(256LL << 20);
}

void temporaryFilesServe() {
  std::string tmpl = (fs::temp_directory_path() / "norl-temp-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "t.sqlite").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, walWriteBufferVfs()),
            SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  };
  auto number = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA temp_store=FILE; PRAGMA cache_size=-64;");
  exec(
      "CREATE TABLE d(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
      "INSERT INTO d SELECT i, printf('%0600d', i) FROM n;");
  const std::string asWritten = "SELECT count(*) FROM d WHERE v = printf('%0600d', id)";
  exec("BEGIN; SAVEPOINT a; UPDATE d SET v = 'x'; ROLLBACK TO a; RELEASE a;");
  EXPECT_EQ(number(asWritten), 3000);
  exec("SAVEPOINT b; UPDATE d SET v = 'y' WHERE id % 2 = 0; RELEASE b;");
  exec(
      "SAVEPOINT c; UPDATE d SET v = 'z'; DELETE FROM d WHERE id > 2000; ROLLBACK TO c; "
      "RELEASE c; COMMIT;");
  EXPECT_EQ(number(asWritten), 1500);
  EXPECT_EQ(number("SELECT count(*) FROM d WHERE v = 'y'"), 1500);

  // Sorted in runs written to temporary files and merged: every row once, in order.
  exec(
      "CREATE TEMP TABLE t AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
      "WHERE i<40000) SELECT (i * 7919) % 40009 AS k, printf('%0200d', i) AS pad FROM n;");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k FROM t ORDER BY k, pad", -1, &st, nullptr), SQLITE_OK);
  int64_t rows = 0;
  int64_t last = -1;
  bool ordered = true;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t k = sqlite3_column_int64(st, 0);
    ordered = ordered && k >= last;
    last = k;
    ++rows;
  }
  sqlite3_finalize(st);
  EXPECT_EQ(rows, 40000);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(number("SELECT count(DISTINCT k) FROM t"), 40000);

  exec(
      "PRAGMA secure_delete=ON; CREATE VIRTUAL TABLE f USING fts5(body);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
      "INSERT INTO f SELECT printf('word%d %0300d', i, i) FROM n;");
  exec(
      "BEGIN; DROP TABLE f; CREATE VIRTUAL TABLE g USING fts5(body); "
      "INSERT INTO g VALUES ('kept'); ALTER TABLE g RENAME TO f; COMMIT;");
  EXPECT_EQ(number("SELECT count(*) FROM f WHERE f MATCH 'kept'"), 1);
  sqlite3_close(db);
  EXPECT_EQ(RawDb(dir / "t.sqlite").column("PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A store still open when the process ends, held by a static object made before the store's first
// file was opened, closes cleanly after the other static objects are gone. The test runs itself
// again as a fresh process holding such a store and checks that process ends well.
TEST(StoreAtExit, AStoreHeldByAStaticObjectClosesWhenTheProcessEnds) {
  if (const char* file = std::getenv("NORL_STORE_AT_EXIT")) {
    static ManualMainQueue queue{SystemClock::shared()};
    static std::unique_ptr<NorlStore> held;
    held = std::make_unique<NorlStore>(file, queue);
    {
      NorlStore::Transaction tx = held->beginBulk();
      held->save(message("kept", "kept at exit"));
      tx.commit();
    }
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "norl-at-exit-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string file = (dir / "norl.sqlite").string();
  const std::vector<std::string> env{"NORL_STORE_AT_EXIT=" + file};
  const pid_t pid = test::spawnSelf("StoreAtExit.*", env);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the process holding the store ended with status " << status;
  RawDb(file).expectWhole();
  {
    ManualMainQueue queue{SystemClock::shared()};
    NorlStore reopened(file, queue);
    EXPECT_EQ(reopened.searchIds(Message::kind, "kept", 10), std::vector<std::string>{"kept"});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace norl
