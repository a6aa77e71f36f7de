/*
 * Finds the conversations whose snooze end or wait start falls at or before a moment, and the
 * earliest such time after one. Both queries name the docs_waking index, so they repeat its
 * expressions through the macros of Waking.h and fail to prepare without it. Each call prepares
 * and finalizes its own statement inside the read callback.
 */
#include "core/store/Waking.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/Connections.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {

namespace {

// Without statistics the planner may rate a partial index as large as the table.
constexpr const char* kWakeRows = "SELECT data FROM docs INDEXED BY docs_waking WHERE " WAKE_WHERE
                                  " AND " WAKE_BY "=?1 AND " WAKE_AT "<=?2 ORDER BY " WAKE_AT;
// Strictly later than ?2, where kWakeRows includes it: a row at 100 is due for 100, and next only
// after 99.
constexpr const char* kNextWake =
    "SELECT min(" WAKE_AT ") FROM docs INDEXED BY docs_waking WHERE " WAKE_WHERE " AND " WAKE_BY
    "=?1 AND " WAKE_AT ">?2";

}  // namespace

std::vector<Conversation> NorlStore::conversationsToWake(Wake wake, Date until) const {
  std::vector<std::string> data = read([&](Connection& c) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db, kWakeRows, -1, &st, nullptr) != SQLITE_OK) {
      Log::core.error("Cannot read the conversations to wake: %{public}s", sqlite3_errmsg(c.db));
      sqlite3_finalize(st);
      return out;
    }
    // The numbers WAKE_BY yields: 0 for a snooze, 1 for a wait.
    sqlite3_bind_int(st, 1, wake == Wake::snooze ? 0 : 1);
    sqlite3_bind_double(st, 2, toSeconds(until));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      out.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    // The rows read before a failure are still returned.
    if (rc != SQLITE_DONE)
      Log::core.error("Cannot read the conversations to wake: %{public}s", sqlite3_errmsg(c.db));
    sqlite3_finalize(st);
    return out;
  });
  return decodeAll<Conversation>(data);
}

std::optional<Date> NorlStore::nextWake(Wake wake, Date after) const {
  return read([&](Connection& c) -> std::optional<Date> {
    sqlite3_stmt* st = nullptr;
    std::optional<Date> out;
    if (sqlite3_prepare_v2(c.db, kNextWake, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, wake == Wake::snooze ? 0 : 1);
      sqlite3_bind_double(st, 2, toSeconds(after));
      // min over no rows still gives one row, holding NULL, which must not pass for time 0.
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = dateFromSeconds(sqlite3_column_double(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  });
}

}  // namespace norl
