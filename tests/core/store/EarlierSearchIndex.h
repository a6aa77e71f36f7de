#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <string>

#include "core/models/Conversation.h"
#include "core/store/RawDb.h"
#include "core/util/Json.h"

namespace norl::test {

// Replaces the closed store's index by one as the earlier program made it: words cut by unicode61
// alone, no index of participants, under the version string that program wrote.
inline void makeSearchIndexTheOldWay(const std::string& path) {
  RawDb raw(path);
  raw.exec(
      "DROP TABLE IF EXISTS search_people; DROP TABLE IF EXISTS search_persons; DROP TABLE IF "
      "EXISTS search_person_terms; DROP TABLE search; CREATE VIRTUAL TABLE search USING "
      "fts5(text, content='', prefix='2 3', tokenize='unicode61 remove_diacritics 2');");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* add = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "SELECT rowid, data FROM docs WHERE kind='conversation'", -1, &rows,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO search(rowid, text) VALUES (?, ?)", -1, &add, nullptr);
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const std::string data(static_cast<const char*>(sqlite3_column_blob(rows, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(rows, 1)));
    const std::string text = tryDecodeJson<Conversation>(data)->searchText();
    // Conversations are the first of the kinds in name order.
    sqlite3_bind_int64(add, 1, (int64_t{1} << 48) + sqlite3_column_int64(rows, 0));
    sqlite3_bind_text(add, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(add), SQLITE_DONE);
    sqlite3_reset(add);
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(add);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  UVersionInfo icu;
  u_getVersion(icu);
  char icuText[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icuText);
  raw.exec(std::string("UPDATE kv SET value='1 icu ") + icuText +
           " kinds conversation event message today' WHERE key='store:searchIndex'");
}

}  // namespace norl::test
