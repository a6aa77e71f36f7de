#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "core/models/Conversation.h"
#include "core/store/Connections.h"
#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/StoreError.h"
#include "core/store/search/People.h"
#include "core/store/search/Rebuild.h"

#include "core/store/search/SearchCache.h"
#include "core/util/Log.h"
#include "core/util/ThreadPriority.h"

namespace norl {

using namespace store_detail;

namespace {

// How long a batch holds the store's lock, and its most documents.
constexpr auto kBatchTime = std::chrono::milliseconds(40);
constexpr int64_t kBatchDocuments = 4000;

std::function<bool(bool)>& betweenBatches() {
  static std::function<bool(bool)> hook;
  return hook;
}

std::function<void(std::stop_token, bool)>& betweenRemovalSteps() {
  static std::function<void(std::stop_token, bool)> hook;
  return hook;
}

// The tables a replaced index was put aside as, each emptied by its key (see
// removeOldSearchTables); dropped once all are empty.
constexpr const char* kOldIndex = "search_old";
constexpr const char* kOldPeople = "search_people_old";
struct OldTable {
  const char* name;
  const char* key;
  const char* where;
};
constexpr OldTable kOldTables[] = {
    // The first rows (the averages and the structure record) stay: the full-text table reads
    // them when it is opened for its drop.
    {"search_old_data", "id", "WHERE id>10"}, {"search_old_idx", "segid,term", ""},
    {"search_old_docsize", "id", ""},         {"search_old_content", "id", ""},
    {kOldPeople, "term,sort,row", ""},        {kOldIndex, nullptr, nullptr},
};
// A step's most rows: some megabytes of pages freed, milliseconds of the store's lock.
constexpr int64_t kOldRowsPerStep = 512;

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name=?2", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, column, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

void stepPeople(sqlite3* db, const PeopleWrites& w, int64_t rowid,
                const std::vector<std::string>& people, bool remove) {
  writePeopleRows(w, rowid, people, remove,
                  [&](sqlite3_stmt*) { throw StoreError::sqlite(sqlite3_errmsg(db)); });
}

}  // namespace

void NorlStore::onSearchRebuildBatch(std::function<bool(bool whole)> hook) {
  betweenBatches() = std::move(hook);
}

std::optional<double> NorlStore::searchIndexProgress() const {
  const SearchRebuild* r = searchRebuild_.get();
  if (!r || r->finished.load() || r->end.load() <= 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(r->done.load()) / static_cast<double>(r->end.load()));
}

bool NorlStore::beginSearchRebuild(const std::string& version, const std::string& table) {
  auto scalar = [&](const std::string& sql) -> std::optional<std::string> {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  auto rebuild = std::make_unique<SearchRebuild>();
  rebuild->version = version;
  rebuild->table = table;
  auto held = lock();
  beginBatch();
  try {
    // One left by an earlier run of this version goes on where it stopped.
    const std::optional<std::string> under =
        scalar(std::string("SELECT value FROM kv WHERE key='") + kSearchRebuildKey + "'");
    const std::optional<std::string> next =
        scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name='search_next'");
    const std::optional<std::string> people =
        scalar(std::string("SELECT name FROM sqlite_master WHERE type='table' AND name='") +
               kPersonTermsTable + "_next'");
    const std::string prefix = version + "\n";
    if (under && under->starts_with(prefix) &&
        next == "CREATE VIRTUAL TABLE search_next USING " + table && people) {
      rebuild->cursor = std::stoll(under->substr(prefix.size()));
    } else {
      exec(("DROP TABLE IF EXISTS search_next; CREATE VIRTUAL TABLE search_next USING " + table +
            "; INSERT INTO search_next(search_next, rank) VALUES ('hashsize', " +
            std::to_string(kSearchHashBytes) + "); " + dropPeopleTables("_next") +
            makePeopleTables("_next"))
               .c_str());
    }
    rebuild->end = std::stoll(scalar("SELECT max(rowid) FROM docs").value_or("0"));
    rebuild->done = rebuild->cursor;
    if (sqlite3_prepare_v2(db_, "INSERT INTO search_next(rowid,text) VALUES (?,?)", -1,
                           &rebuild->insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO search_next(search_next,rowid,text) VALUES ('delete',?,?)",
                           -1, &rebuild->remove, nullptr) != SQLITE_OK)
      throw StoreError::sqlite(sqlite3_errmsg(db_));
    const std::vector<std::string> peopleSql = peopleWriteSql("_next");
    PeopleWrites& w = rebuild->people;
    sqlite3_stmt** slots[] = {&w.find, &w.add, &w.term, &w.chunk, &w.put, &w.drop};
    for (size_t i = 0; i < peopleSql.size(); ++i)
      if (sqlite3_prepare_v2(db_, peopleSql[i].c_str(), -1, slots[i], nullptr) != SQLITE_OK)
        throw StoreError::sqlite(sqlite3_errmsg(db_));
    commitBatch();
  } catch (const std::exception& e) {
    rollbackBatch();
    Log::core.error("Cannot start building the search index again: %{public}s", e.what());
    return false;
  }
  Log::core.info(
      "Building the search index of %{public}s again (%{public}s) while searches read the old one",
      path_, version);
  searchRebuild_ = std::move(rebuild);
  return true;
}

void NorlStore::startSearchRebuild() {
  if (!searchRebuild_) {
    bool left = false;
    for (const OldTable& t : kOldTables) left = left || hasTable(db_, t.name);
    if (!left) return;
    // Only the emptying of tables put aside is left to do.
    searchRebuild_ = std::make_unique<SearchRebuild>();
    searchRebuild_->finished = true;
  }
  searchRebuild_->thread = std::jthread([this](std::stop_token stop) {
    // Bulk upkeep, below the window as the syncs are; not idle, since a batch holds the write lock.
    lowerThisThread(ThreadPriority::background);
    rebuildSearch(stop);
  });
}

void NorlStore::endSearchRebuild() {
  if (!searchRebuild_) return;
  if (searchRebuild_->thread.joinable()) {
    searchRebuild_->thread.request_stop();
    searchRebuild_->thread.join();
  }
  auto held = lock();
  searchRebuild_.reset();
}

void NorlStore::writeRebuiltSearchEntry(int64_t rowid, int64_t indexRowid, const std::string& text,
                                        bool remove) {
  SearchRebuild* r = searchRebuild_.get();
  if (!r || !r->insert || rowid > r->cursor) return;
  sqlite3_stmt* st = remove ? r->remove : r->insert;
  sqlite3_bind_int64(st, 1, indexRowid);
  sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) throw StoreError::sqlite(sqlite3_errmsg(db_));
}

void NorlStore::writeRebuiltPeople(int64_t rowid, const std::vector<std::string>& people,
                                   bool remove) {
  SearchRebuild* r = searchRebuild_.get();
  if (!r || !r->people.find || rowid > r->cursor) return;
  stepPeople(db_, r->people, rowid, people, remove);
}

void NorlStore::dropAllRebuiltSearchEntries() {
  if (searchRebuild_ && searchRebuild_->insert)
    exec("INSERT INTO search_next(search_next) VALUES ('delete-all');");
}

void NorlStore::onOldSearchIndexStep(std::function<void(std::stop_token, bool done)> hook) {
  betweenRemovalSteps() = std::move(hook);
}

bool NorlStore::removeOldSearchTables(std::stop_token stop) {
  std::vector<const OldTable*> left;
  {
    auto held = lock();
    for (const OldTable& t : kOldTables)
      if (t.key && hasTable(db_, t.name)) left.push_back(&t);
    if (left.empty() && !hasTable(db_, kOldIndex)) return true;
  }
  Log::core.info("Removing the search index the new one replaced in %{public}s", path_);
  int64_t removed = 0;
  for (;;) {
    if (betweenRemovalSteps()) betweenRemovalSteps()(stop, false);
    if (stop.stop_requested()) {
      Log::core.info(
          "Stopped removing the replaced search index after %{public}s rows; the next start goes "
          "on",
          std::to_string(removed));
      return false;
    }
    auto held = lock();
    beginBatch();
    try {
      int64_t rows = 0;
      while (!left.empty() && rows < kOldRowsPerStep) {
        const OldTable& t = *left.front();
        // The participants' map of an earlier layout is keyed by its words.
        const char* key =
            t.name == kOldPeople && !hasColumn(db_, kOldPeople, "term") ? kPeopleKey : t.key;
        const std::string sql = std::string("DELETE FROM ") + t.name + " WHERE (" + key +
                                ") IN (SELECT " + key + " FROM " + t.name + " " + t.where +
                                " LIMIT ?)";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
          sqlite3_finalize(st);
          throw StoreError::sqlite(sqlite3_errmsg(db_));
        }
        const int64_t limit = kOldRowsPerStep - rows;
        sqlite3_bind_int64(st, 1, limit);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw StoreError::sqlite(sqlite3_errmsg(db_));
        const int64_t n = sqlite3_changes64(db_);
        rows += n;
        if (n < limit) left.erase(left.begin());
      }
      removed += rows;
      // Empty, the tables go in a moment.
      if (left.empty()) {
        std::string drop;
        for (const char* name : {kOldIndex, kOldPeople, "search_old_data", "search_old_idx",
                                 "search_old_docsize", "search_old_content", "search_old_config"})
          drop += std::string("DROP TABLE IF EXISTS ") + name + ";";
        exec(drop.c_str());
      }
      commitBatch();
    } catch (const std::exception& e) {
      rollbackBatch();
      // Searches never read it; the next start tries again.
      Log::core.error("Cannot remove the replaced search index: %{public}s", e.what());
      return false;
    }
    if (left.empty()) {
      held.unlock();
      Log::core.info("Removed the search index the new one replaced: %{public}s rows",
                     std::to_string(removed));
      if (betweenRemovalSteps()) betweenRemovalSteps()(stop, true);
      return true;
    }
  }
}

void NorlStore::rebuildSearch(std::stop_token stop) {
  SearchRebuild& r = *searchRebuild_;
  // Tables a rebuild before the last closing put aside go first, so this one's can go aside too.
  removeOldSearchTables(stop);
  if (r.finished || stop.stop_requested()) return;
  sqlite3_stmt* rows = nullptr;
  int64_t entries = 0;
  int64_t lastLogged = r.cursor;
  while (!stop.stop_requested()) {
    if (betweenBatches() && !betweenBatches()(false)) break;
    if (stop.stop_requested()) break;
    auto held = lock();
    beginBatch();
    try {
      if (!rows && sqlite3_prepare_v2(
                       db_, "SELECT rowid, kind, data, sort FROM docs WHERE rowid>? ORDER BY rowid",
                       -1, &rows, nullptr) != SQLITE_OK)
        throw StoreError::sqlite(sqlite3_errmsg(db_));
      sqlite3_bind_int64(rows, 1, r.cursor);
      const auto until = std::chrono::steady_clock::now() + kBatchTime;
      int64_t cursor = r.cursor;
      bool more = false;
      int rc = SQLITE_ROW;
      for (int64_t n = 0; (rc = sqlite3_step(rows)) == SQLITE_ROW; ++n) {
        if (n >= kBatchDocuments || (n % 64 == 0 && std::chrono::steady_clock::now() >= until) ||
            stop.stop_requested()) {
          more = true;
          break;
        }
        cursor = sqlite3_column_int64(rows, 0);
        const auto* kindText = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
        const std::string_view kind(kindText ? kindText : "");
        const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 2));
        const std::string_view bytes(data ? data : "",
                                     static_cast<size_t>(sqlite3_column_bytes(rows, 2)));
        if (kind == Conversation::kind)
          stepPeople(db_, r.people, cursor, peopleOfData(bytes), false);
        const auto entry = searchKinds_.find(kind);
        if (entry == searchKinds_.end()) continue;
        const std::string text = entry->second.text(bytes);
        if (text.empty() || cursor >= kSearchKindStep) continue;
        sqlite3_bind_int64(r.insert, 1, entry->second.number * kSearchKindStep + cursor);
        sqlite3_bind_text(r.insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        const int written = sqlite3_step(r.insert);
        sqlite3_reset(r.insert);
        if (written != SQLITE_DONE) throw StoreError::sqlite(sqlite3_errmsg(db_));
        ++entries;
      }
      sqlite3_reset(rows);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreError::sqlite(sqlite3_errmsg(db_));
      if (stop.stop_requested() && !more) more = true;
      Statement set = statement(Sql::setValue);
      if (more) {
        // Bound without a copy: the text must outlive the step.
        const std::string place = r.version + "\n" + std::to_string(cursor);
        if (set.ok()) set.text(1, kSearchRebuildKey).text(2, place);
        runOrThrow(set);
      } else {
        // Whole: it takes the old index's place, which no search reads from then on.
        sqlite3_finalize(std::exchange(rows, nullptr));
        searchCache_->erasing();
        // The old tables are put aside, not dropped: a drop frees (and, deleting securely,
        // overwrites) every page of gigabytes in one statement, seconds a quit would wait for.
        // They are emptied after, a step at a time (see removeOldSearchTables). The people and
        // their terms, written once for each person, are small enough to drop at once.
        std::string swap = hasTable(db_, kOldIndex) ? "DROP TABLE search;"
                                                    : "ALTER TABLE search RENAME TO search_old;";
        swap += "ALTER TABLE search_next RENAME TO search;";
        if (hasTable(db_, kPeopleTable))
          swap += hasTable(db_, kOldPeople)
                      ? "DROP TABLE search_people;"
                      : "ALTER TABLE search_people RENAME TO search_people_old;";
        swap +=
            "DROP TABLE IF EXISTS search_persons; DROP TABLE IF EXISTS search_person_terms; ALTER "
            "TABLE search_people_next RENAME TO search_people; ALTER TABLE search_persons_next "
            "RENAME TO search_persons; ALTER TABLE search_person_terms_next RENAME TO "
            "search_person_terms;";
        exec(swap.c_str());
        if (set.ok()) set.text(1, kSearchVersionKey).text(2, r.version);
        runOrThrow(set);
        // Logged as an erase: whatever follows the log of changes across the new index's
        // taking over (the lengths kept in memory or in the store) is read again.
        docsWritten_ = true;
        docsErased_ = true;
        Statement erase = statement(Sql::deleteValue);
        if (erase.ok()) erase.text(1, kSearchRebuildKey);
        runOrThrow(erase);
      }
      commitBatch();
      r.cursor = cursor;
      r.done = cursor;
      if (!more) {
        // Its statements named the table by its old name.
        r.finalize();
        peopleIndexed_ = true;
        r.finished = true;
        searchCache_->clear();
        Log::core.info("Built the search index again: %{public}s entries added in this run",
                       std::to_string(entries));
        // Searches may now find more: the lists that hold search results look again.
        for (const auto& [kind, entry] : searchKinds_) changed(kind);
        held.unlock();
        if (betweenBatches()) betweenBatches()(true);
        removeOldSearchTables(stop);
        return;
      }
      if (cursor - lastLogged >= 50000) {
        lastLogged = cursor;
        Log::core.info("Building the search index again: %{public}s of %{public}s documents",
                       std::to_string(cursor), std::to_string(r.end.load()));
      }
    } catch (const std::exception& e) {
      sqlite3_finalize(std::exchange(rows, nullptr));
      rollbackBatch();
      // The old index keeps answering; the next start tries again from the last batch kept.
      Log::core.error("Cannot build the search index again: %{public}s", e.what());
      return;
    }
  }
  sqlite3_finalize(rows);
}

}  // namespace norl
