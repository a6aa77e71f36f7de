#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/NorlStore.h"

namespace norl {

// ---- Statements ----

// Every statement text is fixed, so each is prepared once and kept for the store's life.
enum class NorlStore::Sql : int {
  begin,
  commit,
  rollback,
  savepoint,
  release,
  rollbackTo,
  insertDoc,
  updateDoc,
  docRowid,
  storedDoc,
  deleteSearchEntry,
  insertSearchEntry,
  deleteDoc,
  getDoc,
  allAsc,
  allDesc,
  allAscLimit,
  allDescLimit,
  childrenAsc,
  childrenDesc,
  range,
  searchMatches,
  phraseWeight,
  setValue,
  deleteValue,
  getValue,
  turnPage,
  unsorted,
  draftable,
  beginRead,
  endRead,
  parentOf,
  sortOf,
  hitOfRowid,
  allRowsData,
  sizeOf,
  sizesBetween,
  termsAfter,
  indexVersion,
  indexBlock,
  segmentStart,
  segmentPages,
  segmentNextTerm,
  unfinishedOfKind,
  beginSnapshot,
  newestRows,
  dataOfRowid,
  dataOfRowOfKind,
  parentRowOf,
  setLongValue,
  markLongValue,
  deleteLongValue,
  deleteValuesWithoutDocument,
  childStamps,
  childIds,
  newestPage,
  personId,
  addPerson,
  addPersonTerm,
  personChunk,
  putPersonChunk,
  dropPersonChunk,
  personsOfTerm,
  personChunks,
  personsMost,
  personsHolding,
  rowidSpan,
  logDocsChange,
  trimDocsChanges,
  count
};

#define CONVERSATION_JSON "(CASE WHEN json_valid(CAST(data AS TEXT)) THEN CAST(data AS TEXT) END)"

// Outbox items not yet sent or cancelled and Today items not yet resolved: the few a long-used
// store still acts on among all it ever held. A row whose JSON does not say it is finished is kept.
#define UNFINISHED_WHERE                                                       \
  "kind IN ('outbox','today') AND coalesce(CASE kind WHEN 'outbox' THEN "      \
  "json_extract(" CONVERSATION_JSON                                            \
  ",'$.status') NOT IN ('sent','cancelled') ELSE json_type(" CONVERSATION_JSON \
  ",'$.resolved') IS NOT 'true' END,1)"

// A cached statement in use: bound on the way in, reset and cleared on the way out.
class NorlStore::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept
      : db_(o.db_), st_(std::exchange(o.st_, nullptr)), store_(o.store_) {}
  Statement(const Statement&) = delete;
  ~Statement() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  [[nodiscard]] bool ok() const { return st_ != nullptr; }
  // For steps written once for these statements and others of their own (the index's rebuild).
  [[nodiscard]] sqlite3_stmt* handle() const { return st_; }

  Statement& text(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& blob(int i, std::string_view v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& real(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
  }
  Statement& integer(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // A pointer for an SQL function of this program, which reads it back by the same type name.
  Statement& pointer(int i, void* p, const char* type) {
    sqlite3_bind_pointer(st_, i, p, type, nullptr);
    return *this;
  }
  Statement& optionalText(int i, const std::optional<std::string>& v) {
    if (v) return text(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }
  int step() { return sqlite3_step(st_); }
  // Ready to run again with new values.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  [[nodiscard]] std::string_view column(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    const int n = sqlite3_column_bytes(st_, c);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }
  [[nodiscard]] bool columnIsNull(int c) const {
    return sqlite3_column_type(st_, c) == SQLITE_NULL;
  }
  [[nodiscard]] int64_t columnInt(int c) const { return sqlite3_column_int64(st_, c); }
  [[nodiscard]] double columnReal(int c) const { return sqlite3_column_double(st_, c); }
  // Column 0 of every row; NULL and empty values are skipped. A read that fails part way (a
  // damaged page, an interrupted read) gives no rows, logged: the rows before the failure would
  // pass for all of them.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    int rc = SQLITE_ROW;
    while ((rc = step()) == SQLITE_ROW) {
      const std::string_view v = column(0);
      if (!v.empty()) out.emplace_back(v);
    }
    if (rc != SQLITE_DONE) {
      logFailure();
      return {};
    }
    return out;
  }
  // Logs SQLite's message for the step that failed.
  void logFailure() const;
  // A commit the store refused (only a store whose file is gone refuses one) says so, and so
  // does a write the disk had no room for, which the write connection's statements also tell
  // their store of.
  [[nodiscard]] std::string error() const {
    const int code = sqlite3_extended_errcode(db_);
    if (code == SQLITE_CONSTRAINT_COMMITHOOK) return kFileGone;
    if ((code & 0xff) == SQLITE_FULL) {
      if (store_) store_->diskFilled();
      return kDiskFull;
    }
    return sqlite3_errmsg(db_);
  }
  // The store whose write connection the statement belongs to.
  Statement& of(const NorlStore* store) {
    store_ = store;
    return *this;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  const NorlStore* store_ = nullptr;
};

}  // namespace norl
