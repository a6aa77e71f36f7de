#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/NorlStore.h"
#include "core/store/Statements.h"

namespace norl {

namespace store_detail {

// The layers stores opened from now on use (see NorlStore::useFileLayers).
NorlStore::FileLayers& fileLayers();

// Whether the connection's database has a table of that name.
bool hasTable(sqlite3* db, const char* name);

// A connection's wait for a database lock another connection holds.
struct BusyWait {
  const std::atomic<int64_t>* limitMillis = nullptr;  // the store's setting
  // The write connection's: when the thread now holding the store's lock asked for it (steady
  // clock ticks), so that the wait in line for that lock counts against the same bound.
  const std::atomic<int64_t>* askedAt = nullptr;
  // The write connection's: when a wait of it last ended without the lock (steady clock ticks).
  std::atomic<int64_t>* gaveUpAt = nullptr;
  std::chrono::steady_clock::time_point until;
};
// What a write that waited its bound in line still waits for a lock held elsewhere, unless a
// write before it gave up on that lock meanwhile: the moment a reader of the log holds its lock,
// not another program's transaction.
inline constexpr std::chrono::milliseconds kBusyGrace{1000};

// Every connection, the write connection included, waits out a lock another connection holds.
// Under WAL a reader takes the log's write lock for a moment whenever it meets the log index
// while a commit is rewriting its header, so even the one writer of the process can find that
// lock taken; without a handler its BEGIN IMMEDIATE fails at once. Such holds are short, so the
// wait yields first and sleeps in short steps only after that, up to the store's busy wait; for
// a write, counted from when it asked for the store's lock (see BusyWait::askedAt).
int waitWhileBusy(void* arg, int attempt);

// A statement's plan must not depend on the values bound to it. Otherwise every statement that
// binds a kind is planned anew on every run: the planner compares the bound kind with the
// partial indexes' kind='conversation' to see whether they apply, so each new binding expires the
// plan (parsing and planning again cost more than a small read itself).
void keepPlans(sqlite3* db);

// What searches looked up on a read-only connection, one document at a time: a document's id,
// parent and sort key by rowid, and sort keys by kind and id. A search's matches are spread over
// the whole table, so each lookup reads a page of its own, mostly from outside SQLite's cache;
// the next keystroke's search looks most of them up again. The facts are kept while the
// connection's data version stays the same: SQLite changes it whenever a transaction committed
// to the file by any connection or process is seen, so they are what a read would find.
struct LookupMemo {
  static constexpr size_t kMostFacts = 32768;  // per map, a few MB
  bool known = false;
  unsigned version = 0;
  std::unordered_map<int64_t, NorlStore::SearchHit> hits;  // by docs rowid
  struct SortOfId {
    double sort = 0;
    int64_t row = 0;
  };
  std::unordered_map<std::string, SortOfId> sorts;  // by kind, '\0', id
  // The parts of one kind's newest rows that eachNewestDataWhere's caller picked, newest first
  // (the rows from the first on, as far as calls have read them), so that the next call reads
  // only the rows it wants.
  struct NewestParts {
    static constexpr size_t kMostRows = 8192;
    static constexpr size_t kMostBytes = size_t{8} << 20;
    struct Row {
      int64_t rowid = 0;
      uint32_t at = 0;  // into bytes
      uint32_t size = 0;
    };
    std::string kind;
    NorlStore::RowPart part = nullptr;
    std::vector<Row> rows;
    std::string bytes;
    bool complete = false;  // the kind has no rows after these

    [[nodiscard]] std::string_view partOf(const Row& r) const {
      return {bytes.data() + r.at, r.size};
    }
    // Keeps row number rows.size()'s part, while there is room.
    void add(int64_t rowid, std::string_view p) {
      if (rows.size() >= kMostRows || bytes.size() + p.size() > kMostBytes) return;
      rows.push_back({rowid, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(p.size())});
      bytes.append(p);
    }
    void clear() {
      kind.clear();
      part = nullptr;
      rows.clear();
      bytes.clear();
      bytes.shrink_to_fit();
      complete = false;
    }
  } newest;

  // Whether the facts serve the connection's present read (call it once the read has begun, so
  // the version is that of its snapshot); facts of an older version are dropped. Never on a
  // connection that can write: its own open transaction may still be rolled back.
  bool serves(sqlite3* db) {
    unsigned now = 0;
    if (sqlite3_db_readonly(db, "main") != 1 ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &now) != SQLITE_OK) {
      forget();
      return false;
    }
    if (!known || now != version) {
      forget();
      known = true;
      version = now;
    }
    return true;
  }
  void forget() {
    known = false;
    hits.clear();
    sorts.clear();
    newest.clear();
  }
  static std::string sortKey(std::string_view kind, std::string_view id) {
    std::string key;
    key.reserve(kind.size() + 1 + id.size());
    key.append(kind).push_back('\0');
    key.append(id);
    return key;
  }
};

}  // namespace store_detail

// One SQLite connection with its prepared statements.
struct NorlStore::Connection {
  sqlite3* db = nullptr;
  store_detail::BusyWait busy;
  std::vector<sqlite3_stmt*> cache = std::vector<sqlite3_stmt*>(static_cast<size_t>(Sql::count));
  store_detail::LookupMemo memo{};
};

struct NorlStore::ScopeState {
  const NorlStore* store = nullptr;
  int depth = 0;
  DecodeCache* cache = nullptr;
  ConnectionPtr
      connection;  // none for a database in memory, or when the scope began under the lock
  bool inTransaction = false;
};

template <class F>
auto NorlStore::read(F&& f) const {
  if (pooled_ && !holdsLock()) {
    if (ScopeState& scope = threadScope(); scope.store == this && scope.connection)
      return f(*scope.connection);
    if (ConnectionPtr c = checkout()) {
      struct Back {
        const NorlStore* store;
        ConnectionPtr& c;
        ~Back() { store->checkin(std::move(c)); }
      } back{this, c};
      return f(*c);
    }
  }
  auto held = lock();
  return f(*writer_);
}

// A read transaction on a connection for as long as it lives; none where one is open already
// (the thread's read scope), which then decides.
struct NorlStore::ReadTransaction {
  explicit ReadTransaction(Connection& c) : c(c) {
    Statement begin = statement(c, Sql::beginRead);
    began = begin.ok() && begin.step() == SQLITE_DONE;
  }
  ~ReadTransaction() {
    if (!began) return;
    Statement end = statement(c, Sql::endRead);
    if (end.ok()) end.step();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  Connection& c;
  bool began = false;
};

}  // namespace norl
