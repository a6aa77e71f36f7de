/*
 * Makes a database refuse writes by planting triggers in the file itself, so the store's own
 * connection meets them without knowing. The constructor plants a counter table and six triggers,
 * one for each table and operation, and revive() drops them again. Both work through a short-lived
 * connection of their own.
 */
#include "core/support/KillPoint.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace norl::testing {

namespace {

void run(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + database.string());
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(message);
}

}  // namespace

KillPoint::KillPoint(std::filesystem::path database, int n) : database_(std::move(database)) {
  // Each write counts down; the one that reaches zero fails, and since a failed statement takes
  // its own count down back with it, so does every later one.
  std::string sql =
      "CREATE TABLE killpoint(n INTEGER); INSERT INTO killpoint VALUES(" + std::to_string(n) + ");";
  // With n = 3, two writes bring the counter to 1; the third reaches 0, aborts and puts it back to
  // 1.
  for (const char* table : {"docs", "kv"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      sql += std::string("CREATE TRIGGER killpoint_") + table + "_" + op + " BEFORE " + op +
             " ON " + table +
             " BEGIN UPDATE killpoint SET n = n - 1; SELECT RAISE(ABORT, 'killed') WHERE "
             "(SELECT n FROM killpoint) <= 0; END;";
  run(database_, sql);
  armed_ = true;
}

KillPoint::~KillPoint() {
  try {
    revive();
  } catch (...) {
  }
}

void KillPoint::revive() {
  if (!armed_) return;
  std::string sql;
  for (const char* table : {"docs", "kv"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      sql += std::string("DROP TRIGGER IF EXISTS killpoint_") + table + "_" + op + ";";
  sql += "DROP TABLE IF EXISTS killpoint;";
  run(database_, sql);
  // Cleared only after the drops succeed, so a revive() that threw can be called again.
  armed_ = false;
}

}  // namespace norl::testing
