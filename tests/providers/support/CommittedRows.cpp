/*
 * Runs one query on a short-lived read-only SQLite connection and returns its integer result.
 */
#include "providers/support/CommittedRows.h"

#include <sqlite3.h>

namespace norl::test {

int committedCount(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the query fails or gives no row, unlike a count of 0.
  int n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  // Must precede the close, which fails with SQLITE_BUSY while a statement is open; finalizing
  // null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

}  // namespace norl::test
