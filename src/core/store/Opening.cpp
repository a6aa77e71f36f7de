#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/TodayItem.h"
#include "core/store/ChangeNotification.h"
#include "core/store/Checkpoints.h"
#include "core/store/Connections.h"
#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/Waking.h"
#include "core/store/WalWriteBuffer.h"
#include "core/store/search/People.h"
#include "core/store/search/Ranking.h"
#include "core/store/search/Rebuild.h"
#include "core/store/search/SearchCache.h"
#include "core/store/search/Tokenizer.h"
#include "core/util/HeldFiles.h"
#include "core/util/Log.h"

namespace norl {

using namespace store_detail;

namespace {

// The full-text table keeps no text of its own (content=''), and the text is its only column.
// An entry's rowid is its document's docs rowid with the kind's number above it (see
// searchRowid), so the entries of one kind are one range of rowids: a search of a kind reads
// only that range, in the order the documents were stored, and the document's id is read from
// docs. Prefix indexes of two and three characters serve a short word beginning (the search
// matches word beginnings) without expanding it over every word it starts.
#define SEARCH_TABLE "fts5(text, content='', prefix='2 3', tokenize='norl')"

// A conversation's row also says which of the lists below it is on (see ConversationLists),
// written with it: indexes over expressions of its JSON evaluated them for the old and the new
// row at every write of a conversation: a tenth of what an IMAP first sync ran.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS docs (\n"
    "  kind TEXT NOT NULL, id TEXT NOT NULL, parent TEXT, sort REAL NOT NULL DEFAULT 0, data BLOB "
    "NOT NULL,\n"
    "  inbox TEXT, to_sort INTEGER, to_draft INTEGER,\n"
    "  PRIMARY KEY (kind, id));\n"
    "CREATE INDEX IF NOT EXISTS docs_parent ON docs(kind, parent);\n"
    "CREATE INDEX IF NOT EXISTS docs_sort ON docs(kind, sort);\n"
    // Each entry only in its key's b-tree: a table of rowids wrote every entry twice, to the
    // table and to its key's index, and a sync writes an entry or two for every message.
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;\n"
    // A long value (see kLongValueBytes) in a table of rowids, out of kv's b-tree, where a key
    // search that met its entry read the whole of it to compare keys (an inbox's map of a
    // megabyte or more, read anew by lookups of neighbouring keys and held meanwhile); kv
    // keeps its key with an empty blob in its place.
    "CREATE TABLE IF NOT EXISTS kv_long (key TEXT PRIMARY KEY, value TEXT);\n"
    // The rows of searchable documents each of the latest commits wrote, with the state of those
    // documents it made (see kDocsStateKey; no rows: all of them erased), so that what a reader
    // keeps in memory of them follows another connection's or program's commits by reading only
    // what changed.
    "CREATE TABLE IF NOT EXISTS docs_changes (seq INTEGER PRIMARY KEY, state TEXT NOT NULL, rows "
    "BLOB);\n"
    // The search entries' text lengths, packed, for the next start (see SearchCache): the parts
    // of a generation, and in part 0 the header naming the one in use.
    "CREATE TABLE IF NOT EXISTS search_figures (gen INTEGER NOT NULL, part INTEGER NOT NULL, "
    "data BLOB NOT NULL, PRIMARY KEY (gen, part));\n"
    // What an agent's Today reads on every call: the outbox items still on their way and the
    // Today items still open, without reading every one ever stored.
    "CREATE INDEX IF NOT EXISTS docs_unfinished ON docs(kind, sort) WHERE " UNFINISHED_WHERE ";";

// Made once a store's conversations have their lists (see migrateConversationLists).
constexpr const char* kListIndexes =
    // Whose turn a conversation in the inbox is, for lists by state that must not read the kind.
    "CREATE INDEX IF NOT EXISTS docs_inbox ON docs(inbox, sort) WHERE inbox IS NOT NULL;\n"
    // What the sorting routine asks every 30 s: usually nothing, so it must not read the kind.
    "CREATE INDEX IF NOT EXISTS docs_to_sort ON docs(sort) WHERE to_sort=1;\n"
    "CREATE INDEX IF NOT EXISTS docs_to_draft ON docs(sort) WHERE to_draft=1;";

// The indexes over the conversations' JSON that the list columns replace. An earlier version of
// the program makes them again on opening a store, and leaves the columns of what it writes
// empty.
constexpr const char* kJsonListIndexes[] = {"docs_turn", "docs_unsorted", "docs_draftable"};

// A store whose key-value table has rowids gets it copied into one without, in one transaction,
// before anything else is written.
void keyValuesWithoutRowids(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool keyed = true;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='kv' AND "
                         "sql NOT LIKE '%WITHOUT ROWID'",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    keyed = sqlite3_column_int64(st, 0) == 0;
  sqlite3_finalize(st);
  if (keyed) return;
  // A table of rowids took a NULL key, which no write of the store makes; it cannot be kept.
  char* message = nullptr;
  if (sqlite3_exec(
          db,
          "BEGIN IMMEDIATE;"
          "CREATE TABLE kv_keyed (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
          "INSERT INTO kv_keyed(key,value) SELECT key, value FROM kv WHERE key IS NOT NULL;"
          "DROP TABLE kv;"
          "ALTER TABLE kv_keyed RENAME TO kv;"
          "COMMIT;",
          nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown";
    sqlite3_free(message);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw StoreError::sqlite(text);
  }
}

// A store made before kv_long existed gets its long values moved there, in one transaction.
void moveLongValues(sqlite3* db) {
  const std::string longer = std::to_string(kLongValueBytes);
  char* message = nullptr;
  if (sqlite3_exec(db,
                   ("BEGIN IMMEDIATE;"
                    "INSERT OR REPLACE INTO kv_long(key,value) SELECT key, value FROM kv WHERE "
                    "typeof(value)='text' AND length(CAST(value AS BLOB))>" +
                    longer +
                    ";"
                    "UPDATE kv SET value=x'' WHERE key IN (SELECT key FROM kv_long);"
                    "COMMIT;")
                       .c_str(),
                   nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown";
    sqlite3_free(message);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw StoreError::sqlite(text);
  }
}

std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

// ---- Opening ----

void NorlStore::useFileLayers(FileLayers layers) {
  fileLayers() = layers;
}

NorlStore::NorlStore(std::string path, MainQueue& mainQueue, std::vector<SearchKind> searchKinds)
    : path_(std::move(path)),
      writer_(new Connection),
      readerGate_(std::make_unique<ReaderGate>()),
      notifier_(std::make_shared<store_detail::Notifier>(mainQueue)) {
  searchCache_ = std::make_unique<SearchCache>();
  for (SearchKind& k : searchKinds)
    searchKinds_.insert_or_assign(k.kind, SearchKindEntry{std::move(k.text), k.type});
  // Numbered in name order: the index version names the kinds, so a store numbered otherwise
  // has its index rebuilt.
  int64_t number = 0;
  for (auto& [kind, entry] : searchKinds_) entry.number = ++number;
  const bool inMemory = path_ == ":memory:";
  if (!inMemory) {
    // Create the file owner-only from the start, so its contents are never readable by others;
    // SQLite gives the -wal and -shm companions the database file's permissions. Only a file
    // that is not there yet is made: closing a descriptor of a file drops every lock the process
    // holds on it, and one already there may be open in SQLite.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // SQLite's allocation statistics take one process-wide lock on every allocation, which turns
  // the read connections' searches into a queue; they must be turned off before SQLite starts
  // (afterwards the call is refused and changes nothing).
  static const bool quietAllocator = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)quietAllocator;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // The write connection's commits reach the log in large writes (see walWriteBufferVfs).
  const char* const files = fileLayers().gatheredLogWrites ? walWriteBufferVfs() : nullptr;
  const bool usesOwnFiles = files != nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &writer_->db, flags, files);
  db_ = writer_->db;
  if (opened != SQLITE_OK) throw StoreError::sqlite("open " + path_);
  if (!inMemory) {
    sqlite3_commit_hook(db_, &NorlStore::refuseCommitWhenGone, this);
    struct stat opened {};
    if (::stat(path_.c_str(), &opened) == 0) {
      fileDevice_ = static_cast<uint64_t>(opened.st_dev);
      fileInode_ = static_cast<uint64_t>(opened.st_ino);
    }
  }
  writer_->busy.limitMillis = &busyMillis_;
  writer_->busy.askedAt = &lockAskedAt_;
  writer_->busy.gaveUpAt = &busyGaveUpAt_;
  sqlite3_busy_handler(db_, &waitWhileBusy, &writer_->busy);
  if (!addRanking(db_)) throw StoreError::sqlite("cannot add the search ranking to " + path_);
  keepPlans(db_);
  pooled_ = !inMemory && !path_.empty();
  exec("PRAGMA journal_mode=WAL;");
  // With WAL, NORMAL syncs at checkpoints rather than at every commit: a crash of the program
  // loses nothing committed, and the database stays consistent after a power cut.
  exec("PRAGMA synchronous=NORMAL;");
  // The write connection walks the indexes of every kind and the search index's segments;
  // SQLite's default 2 MB cache made a bulk ingest spill dirty pages mid-transaction and read
  // the same pages back over and over.
  exec(("PRAGMA cache_size=-" + std::to_string(kWriteCacheKiB) + ";").c_str());
  // A savepoint inside a transaction (each synced thread of a bulk write is one) keeps the
  // pages it changes as they were, to roll back to; past 64 KB SQLite wrote them to a
  // temporary file, a system call for every page the savepoint touched, a fifth of a Gmail
  // first sync. They stay in memory: in the temporary files of the connection's file system,
  // which keeps them in memory (see walWriteBufferVfs), else in SQLite's own memory, which
  // allocates a kilobyte at a time.
  exec(usesOwnFiles ? "PRAGMA temp_store=FILE;" : "PRAGMA temp_store=MEMORY;");
  if (!inMemory) {
    ownerOnly(path_, 0600);
    ownerOnly(path_ + "-wal", 0600);
    ownerOnly(path_ + "-shm", 0600);
  }
  const bool longValuesKept = hasTable(db_, "kv_long") || !hasTable(db_, "kv");
  exec(kSchema);
  keyValuesWithoutRowids(db_);
  if (!longValuesKept) moveLongValues(db_);
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key FROM kv_long", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        longValueKeys_.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  migrateConversationLists();
  exec(kListIndexes);
  // Made once, on the first opening of a store from before it (every conversation read once).
  exec(kWakeIndex);
  rebuildSearchIndexIfStale();
  // Without it a word's terms are not listed and its prefix phrase is read instead.
  sqlite3_exec(db_, kTermsTable, nullptr, nullptr, nullptr);
  // Read connections need the write-ahead log to read beside the writer; a file system that
  // refuses it leaves every read on the write connection.
  {
    sqlite3_stmt* st = nullptr;
    if (pooled_ && sqlite3_prepare_v2(db_, "PRAGMA journal_mode;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      pooled_ = text && std::string_view(reinterpret_cast<const char*>(text)) == "wal";
    }
    sqlite3_finalize(st);
  }
  if (!inMemory) {
    // Its files hold the whole store and SQLite's locks: code that reads a file for someone else
    // leaves them alone.
    heldFiles::hold(this, path_);
  }
  if (pooled_) {
    exec(
        ("PRAGMA journal_size_limit=" + std::to_string(Checkpointer::kWalFileBytes) + ";").c_str());
    checkpointer_ = std::make_unique<Checkpointer>(path_, *readerGate_);
    sqlite3_wal_hook(db_, &Checkpointer::committed, checkpointer_.get());
  }
  startSearchRebuild();
}

int NorlStore::refuseCommitWhenGone(void* store) {
  auto& self = *static_cast<NorlStore*>(store);
  if (self.fileGone_.load() && self.lookForFile()) return 1;
  // One stat of the file's name: whether it still leads to the file the connection has open.
  int moved = 0;
  if (sqlite3_file_control(self.db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved == 0)
    return 0;
  // The change of state and its news under one lock, so a going and a coming back are told in
  // the order they happened.
  std::lock_guard guard(self.fileGoneMutex_);
  if (self.fileGone_.exchange(true)) return 1;
  Log::core.error("The store's file %{public}s was removed or moved: refusing every change",
                  self.path_);
  if (self.fileGoneHandler_)
    self.notifier_->queue.post([handler = self.fileGoneHandler_] { handler(fileGoneSentence); });
  return 1;
}

bool NorlStore::lookForFile() {
  std::lock_guard guard(fileGoneMutex_);
  if (!fileGone_.load()) return false;
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || static_cast<uint64_t>(now.st_dev) != fileDevice_ ||
      static_cast<uint64_t>(now.st_ino) != fileInode_)
    return true;
  fileGone_.store(false);
  Log::core.info("The store's file %{public}s is back: taking changes again", path_);
  if (fileBackHandler_) notifier_->queue.post(fileBackHandler_);
  return false;
}

void NorlStore::diskFilled() const {
  if (diskFull_.load()) {
    refusedWhileFull_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard guard(diskFullMutex_);
  refusedWhileFull_.fetch_add(1, std::memory_order_relaxed);
  if (diskFull_.exchange(true)) return;
  Log::core.error(
      "The disk that holds %{public}s is full: refusing every change until there is room", path_);
  if (diskFullHandler_)
    notifier_->queue.post([handler = diskFullHandler_] { handler(diskFullSentence); });
}

void NorlStore::roomAgain() const {
  std::lock_guard guard(diskFullMutex_);
  if (!diskFull_.exchange(false)) return;
  Log::core.info("There is room for %{public}s again: taking changes (%ld refused meanwhile)",
                 path_, static_cast<int64_t>(refusedWhileFull_.exchange(0)));
  if (roomAgainHandler_) notifier_->queue.post(roomAgainHandler_);
}

bool NorlStore::lookForRoom() {
  if (!diskFull_.load()) return false;
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  struct statvfs disk {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return true;
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < roomBytes) return true;
  roomAgain();
  return false;
}

void NorlStore::onDiskFull(std::function<void(const std::string& sentence)> handler) {
  std::lock_guard guard(diskFullMutex_);
  diskFullHandler_ = std::move(handler);
  if (diskFull_.load() && diskFullHandler_)
    notifier_->queue.post([handler = diskFullHandler_] { handler(diskFullSentence); });
}

void NorlStore::onRoomAgain(std::function<void()> handler) {
  std::lock_guard guard(diskFullMutex_);
  roomAgainHandler_ = std::move(handler);
}

void NorlStore::onFileGone(std::function<void(const std::string& sentence)> handler) {
  std::lock_guard guard(fileGoneMutex_);
  fileGoneHandler_ = std::move(handler);
  if (fileGone_.load() && fileGoneHandler_)
    notifier_->queue.post([handler = fileGoneHandler_] { handler(fileGoneSentence); });
}

void NorlStore::onFileBack(std::function<void()> handler) {
  std::lock_guard guard(fileGoneMutex_);
  fileBackHandler_ = std::move(handler);
}

std::optional<uint64_t> NorlStore::commitCount() const {
  if (!checkpointer_) return std::nullopt;
  return checkpointer_->commits.load(std::memory_order_acquire);
}

std::optional<uint64_t> NorlStore::changeStamp() const {
  if (!pooled_) return std::nullopt;
  std::lock_guard guard(stampMutex_);
  if (!stampDb_) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      return std::nullopt;
    }
    stampDb_ = db;
  }
  // Its own value is the connection's: unchanged by its reads, changed by every commit of any
  // other connection, the store's own writer included. A busy file gives none (read afresh).
  sqlite3_stmt* st = nullptr;
  std::optional<uint64_t> stamp;
  if (sqlite3_prepare_v2(stampDb_, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    stamp = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return stamp;
}

NorlStore::~NorlStore() {
  endSearchRebuild();
  searchCache_->halt();
  {
    std::lock_guard guard(stampMutex_);
    sqlite3_close_v2(std::exchange(stampDb_, nullptr));
  }
  // Its connection goes before the writer's, whose close then ends the log.
  checkpointer_.reset();
  keepLogAtClose();
  heldFiles::release(this);
}

// The last connection's close copies the log into the database and deletes it; the kernel then
// drops every cached page of the file on the closing thread, tens of milliseconds after a large
// sync (the log grows to tens of megabytes). Kept instead, the file is written over from its
// start by the next open. What it holds must then be of no use to anyone: only when the whole
// log is in the database, a write starts it over (a new header whose salts make every older
// frame stale), so that a later open's recovery reads that one frame and stops. A small log goes
// as before: deleting it costs little, keeping it a write and a second checkpoint.
void NorlStore::keepLogAtClose() noexcept {
  constexpr off_t kKeptLogBytes = off_t{4} << 20;
  if (!pooled_ || !db_) return;
  try {
    struct stat log {};
    if (::stat((path_ + "-wal").c_str(), &log) != 0 || log.st_size < kKeptLogBytes) return;
  } catch (...) {
    return;
  }
  // The checkpointer is gone: no hook may reach it.
  sqlite3_wal_hook(db_, nullptr, nullptr);
  int logged = -1;
  int copied = -1;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) !=
          SQLITE_OK ||
      logged < 0 || logged != copied)
    return;
  // Writing the header's user version back as it is changes nothing but is one page to log.
  int version = 0;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version;", -1, &st, nullptr) != SQLITE_OK) return;
    const bool read = sqlite3_step(st) == SQLITE_ROW;
    if (read) version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (!read) return;
  }
  char write[48];
  std::snprintf(write, sizeof write, "PRAGMA user_version=%d;", version);
  if (sqlite3_exec(db_, write, nullptr, nullptr, nullptr) != SQLITE_OK) return;
  // Kept, and not cut to nothing either (which a limit of zero or more does at close).
  int keep = 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) != SQLITE_OK) return;
  sqlite3_exec(db_, "PRAGMA journal_size_limit=-1;", nullptr, nullptr, nullptr);
}

std::vector<NorlStore::SearchKind> NorlStore::standardSearchKinds() {
  return {searchKind<Conversation>(), searchKind<Message>(), searchKind<Event>(),
          searchKind<TodayItem>()};
}

std::string NorlStore::searchIndexVersion() const {
  UVersionInfo icu;
  u_getVersion(icu);
  char icuText[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icuText);
  // The index of participants is made and made again with the full-text one; raised whenever
  // its terms are made otherwise.
  constexpr int kPeopleRules = 3;
  std::string out = std::to_string(searchTextVersion) + " words " +
                    std::to_string(kTokenizerRules) + " people " + std::to_string(kPeopleRules) +
                    " icu " + icuText + " kinds";
  for (const auto& [kind, entry] : searchKinds_) out += " " + kind;
  return out;
}

// A store made before its rows held the conversations' lists gets the columns, filled from each
// conversation's stored bytes; so does one an earlier version of the program has written to
// since, which it tells by the indexes that version makes again. One transaction: a store left
// half done by a crash is done again at the next open.
void NorlStore::migrateConversationLists() {
  auto count = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = 0;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      throw StoreError::sqlite(sqlite3_errmsg(db_));
    }
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  std::string indexNames;
  for (const char* name : kJsonListIndexes)
    indexNames += std::string(indexNames.empty() ? "'" : ",'") + name + "'";
  const bool hasColumns =
      count("SELECT count(*) FROM pragma_table_info('docs') WHERE name='inbox'") > 0;
  const bool jsonIndexes =
      count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN (" + indexNames +
            ")") > 0;
  if (hasColumns && !jsonIndexes) return;

  auto held = lock();
  beginBatch();
  try {
    if (!hasColumns)
      exec(
          "ALTER TABLE docs ADD COLUMN inbox TEXT;"
          "ALTER TABLE docs ADD COLUMN to_sort INTEGER;"
          "ALTER TABLE docs ADD COLUMN to_draft INTEGER;");
    for (const char* name : kJsonListIndexes)
      exec(("DROP INDEX IF EXISTS " + std::string(name) + ";").c_str());
    using Owned = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
    auto prepare = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      Owned owned(nullptr, &sqlite3_finalize);
      if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        throw StoreError::sqlite(sqlite3_errmsg(db_));
      }
      owned.reset(st);
      return owned;
    };
    // Read first and written after, so no write moves the rows being read. Only rows whose
    // columns say otherwise are written: where an earlier version only opened the store, nothing
    // is (the columns were filled before, with their indexes, which are made once, after).
    std::vector<std::pair<int64_t, ConversationLists>> listed;
    size_t conversations = 0;
    {
      Owned owned = prepare(
          "SELECT rowid, data, inbox, to_sort IS 1, to_draft IS 1 FROM docs WHERE "
          "kind='conversation'");
      Statement rows(db_, owned.get());
      int rc = SQLITE_ROW;
      while ((rc = rows.step()) == SQLITE_ROW) {
        ++conversations;
        const ConversationLists lists = listsOfData(rows.column(1));
        const bool same =
            (rows.columnIsNull(2) ? !lists.inbox : lists.inbox && *lists.inbox == rows.column(2)) &&
            (rows.columnInt(3) == 1) == lists.toSort && (rows.columnInt(4) == 1) == lists.toDraft;
        if (!same) listed.emplace_back(rows.columnInt(0), lists);
      }
      if (rc != SQLITE_DONE) throw StoreError::sqlite(rows.error());
    }
    Owned owned = prepare("UPDATE docs SET inbox=?, to_sort=?, to_draft=? WHERE rowid=?");
    Statement set(db_, owned.get());
    for (const auto& [rowid, lists] : listed) {
      if (lists.inbox) set.text(1, *lists.inbox);
      if (lists.toSort) set.integer(2, 1);
      if (lists.toDraft) set.integer(3, 1);
      set.integer(4, rowid);
      if (set.step() != SQLITE_DONE) throw StoreError::sqlite(set.error());
      set.reset();
    }
    exec(kListIndexes);
    commitBatch();
    Log::core.info(
        "Listed the %{public}s conversations of %{public}s in their rows (%{public}s "
        "changed)",
        std::to_string(conversations), path_, std::to_string(listed.size()));
  } catch (...) {
    rollbackBatch();
    throw;
  }
}

// The index holds only what the search text functions make of the stored bytes, so a change of
// those functions (or a store from before the index kept no text) means building it again from
// the documents; a half-built index would be worse than the old one, so it is one transaction,
// and a store that cannot build it does not open.
void NorlStore::rebuildSearchIndexIfStale() {
  auto scalar = [&](const char* sql) -> std::optional<std::string> {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  const std::string version = searchIndexVersion();
  std::optional<std::string> table =
      scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name='search'");
  // A table that took its name by a rename (the rebuild's last step) is written with the name
  // quoted; it is the same table.
  constexpr std::string_view kRenamed = "CREATE VIRTUAL TABLE \"search\" ";
  if (table && table->starts_with(kRenamed))
    table->replace(0, kRenamed.size(), "CREATE VIRTUAL TABLE search ");
  const bool currentTable =
      table && *table == std::string("CREATE VIRTUAL TABLE search USING ") + SEARCH_TABLE;
  const std::string storedVersion =
      std::string("SELECT value FROM kv WHERE key='") + kSearchVersionKey + "'";
  const std::optional<std::string> stored = scalar(storedVersion.c_str());
  const bool people =
      scalar((std::string("SELECT name FROM sqlite_master WHERE type='table' AND name='") +
              kPersonTermsTable + "'")
                 .c_str())
          .has_value();
  // A rebuild of another version left under way: an earlier version of the program opened the
  // store since, and wrote to it without keeping the index of participants.
  const std::string underWay =
      std::string("SELECT value FROM kv WHERE key='") + kSearchRebuildKey + "'";
  const std::optional<std::string> rebuilding = scalar(underWay.c_str());
  const bool othersRebuild = rebuilding && !rebuilding->starts_with(version + "\n");
  if (currentTable && stored == std::optional(version) && people && !othersRebuild) {
    peopleIndexed_ = true;
    return;
  }
  // Unless it is made again in one transaction below, the old one's table answers meanwhile
  // where it is whole and kept.
  peopleIndexed_ = people && !othersRebuild;
  // Put aside to be emptied in the background as a replaced index is (see
  // removeOldSearchTables), unless one put aside before is still there; the people and their
  // terms, written once for each person, are small enough to drop at once.
  if (people && othersRebuild)
    exec((std::string(hasTable(db_, "search_people_old")
                          ? "DROP TABLE search_people;"
                          : "ALTER TABLE search_people RENAME TO search_people_old;") +
          " DROP TABLE search_persons; DROP TABLE search_person_terms;")
             .c_str());

  const int64_t documents = std::stoll(scalar("SELECT count(*) FROM docs").value_or("0"));
  // An index of this layout whose entries are numbered by the same kinds answers searches while
  // its successor is made: only how its words were cut differs.
  auto kindsOf = [](const std::string& v) {
    const size_t at = v.find(" kinds");
    return at == std::string::npos ? std::string() : v.substr(at);
  };
  const bool answers =
      table && stored && !kindsOf(*stored).empty() && kindsOf(*stored) == kindsOf(version) &&
      table->starts_with(
          "CREATE VIRTUAL TABLE search USING fts5(text, content='', prefix='2 3', tokenize=");
  if (documents > 0 && answers && beginSearchRebuild(version, SEARCH_TABLE)) return;

  if (documents > 0)
    Log::core.info("Rebuilding the search index of %{public}s (%{public}s): %{public}s documents",
                   path_, version, std::to_string(documents));
  auto held = lock();
  beginBatch();
  try {
    exec(("DROP TABLE IF EXISTS search_next; DELETE FROM kv WHERE key='" +
          std::string(kSearchRebuildKey) +
          "'; DROP TABLE IF EXISTS search; CREATE VIRTUAL TABLE search USING " SEARCH_TABLE "; " +
          dropPeopleTables("_next") + dropPeopleTables("") + makePeopleTables(""))
             .c_str());
    peopleIndexed_ = true;
    constexpr int64_t kProgressStep = 50000;
    int64_t seen = 0;
    int64_t entries = 0;
    {
      Statement rows = statement(Sql::allRowsData);
      if (!rows.ok()) throw StoreError::sqlite(rows.error());
      int rc = SQLITE_ROW;
      while ((rc = rows.step()) == SQLITE_ROW) {
        // The kind first: documents of other kinds are not read.
        const std::string_view kind = rows.column(1);
        if (kind == Conversation::kind)
          writePeople(rows.columnInt(0), peopleOfData(rows.column(2)), false);
        if (searchKinds_.contains(kind)) {
          const std::string text = searchTextOf(kind, rows.column(2));
          if (!text.empty()) {
            writeSearchEntry(rows.columnInt(0), kind, text, false);
            ++entries;
          }
        }
        if (++seen % kProgressStep == 0)
          Log::core.info("Rebuilding the search index: %{public}s of %{public}s documents",
                         std::to_string(seen), std::to_string(documents));
      }
      if (rc != SQLITE_DONE) throw StoreError::sqlite(rows.error());
    }
    Statement st = statement(Sql::setValue);
    if (st.ok()) st.text(1, kSearchVersionKey).text(2, version);
    runOrThrow(st);
    // Logged as an erase: what followed the log of changes across it (the lengths kept for the
    // next start) is read again.
    docsWritten_ = true;
    docsErased_ = true;
    commitBatch();
    if (documents > 0)
      Log::core.info("Rebuilt the search index: %{public}s entries", std::to_string(entries));
  } catch (const std::exception& e) {
    rollbackBatch();
    Log::core.error("Cannot rebuild the search index: %{public}s", e.what());
    throw;
  }
}

void NorlStore::ownerOnly(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // a missing path is skipped
  // Permissions are only taken away: a file or folder the owner made read-only stays so.
  const auto now = static_cast<mode_t>(st.st_mode & 07777);
  const auto narrowed = static_cast<mode_t>(now & mode);
  if (narrowed == now) return;
  if (::chmod(path.c_str(), narrowed) != 0)
    Log::core.error("Cannot restrict %{public}s to the owner: %{public}s", path,
                    std::strerror(errno));
}

std::filesystem::path NorlStore::defaultDirectoryPath() {
  namespace fs = std::filesystem;
  fs::path base;
  // The XDG rule: a relative XDG_DATA_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (auto home = homeDirectory()) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "Norl";
}

std::filesystem::path NorlStore::defaultDirectory() {
  const std::filesystem::path dir = defaultDirectoryPath();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ownerOnly(dir.string(), 0700);
  return dir;
}

}  // namespace norl
