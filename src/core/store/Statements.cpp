#include "core/store/Statements.h"

#include <iterator>

#include "core/store/Connections.h"
#include "core/store/ReadFailures.h"
#include "core/store/StoreError.h"
#include "core/util/Log.h"

namespace norl {
namespace {

constexpr const char* kSql[] = {
    "BEGIN IMMEDIATE;",
    "COMMIT;",
    "ROLLBACK;",
    "SAVEPOINT batch;",
    "RELEASE batch;",
    "ROLLBACK TO batch;",
    "INSERT INTO docs(kind,id,parent,sort,data,inbox,to_sort,to_draft) VALUES (?,?,?,?,?,?,?,?)",
    "UPDATE docs SET parent=?, sort=?, data=?, inbox=?, to_sort=?, to_draft=? WHERE rowid=?",
    "SELECT rowid, data, sort FROM docs WHERE kind=? AND id=?",
    "SELECT rowid, (parent IS ? AND sort=? AND data=?), data, sort FROM docs WHERE kind=? AND id=?",
    // Without a text of its own the index removes an entry given the text it was made from.
    "INSERT INTO search(search,rowid,text) VALUES ('delete',?,?)",
    "INSERT INTO search(rowid,text) VALUES (?,?)",
    "DELETE FROM docs WHERE kind=? AND id=?",
    "SELECT data FROM docs WHERE kind=? AND id=?",
    "SELECT data FROM docs WHERE kind=? ORDER BY sort ASC",
    "SELECT data FROM docs WHERE kind=? ORDER BY sort DESC",
    "SELECT data FROM docs WHERE kind=? ORDER BY sort ASC LIMIT ? OFFSET ?",
    "SELECT data FROM docs WHERE kind=? ORDER BY sort DESC LIMIT ? OFFSET ?",
    // Without INDEXED BY the planner prefers docs_sort to avoid a sort and then reads every
    // document of the kind to find one parent's few.
    "SELECT data FROM docs INDEXED BY docs_parent WHERE kind=? AND parent=? ORDER BY sort ASC",
    "SELECT data FROM docs INDEXED BY docs_parent WHERE kind=? AND parent=? ORDER BY sort DESC",
    "SELECT data FROM docs WHERE kind=? AND sort>=? AND sort<? ORDER BY sort ASC",
    // The kind's newest matches with their phrase frequencies in one pass, stopping at the ranked
    // number (norl_hits hands them to the collector bound as ?5).
    "SELECT norl_hits(search, ?5) FROM search WHERE search MATCH ?1 AND rowid BETWEEN ?2 "
    "AND ?3 ORDER BY rowid DESC LIMIT ?4",
    "SELECT norl_idf(search) FROM search WHERE search MATCH ?1 AND rowid=?2",
    "INSERT OR REPLACE INTO kv(key,value) VALUES (?,?)",
    "DELETE FROM kv WHERE key=?",
    // One statement, so the entry and its long value are read in one snapshot.
    "SELECT CASE WHEN typeof(value)='blob' THEN (SELECT value FROM kv_long WHERE key=?1) ELSE "
    "value END FROM kv WHERE key=?1",
    // Without statistics the planner may rate a partial index as large as the table.
    "SELECT data FROM docs INDEXED BY docs_inbox WHERE inbox=? ORDER BY sort DESC LIMIT ? OFFSET ?",
    "SELECT data FROM docs INDEXED BY docs_to_sort WHERE to_sort=1 ORDER BY sort DESC",
    "SELECT data FROM docs INDEXED BY docs_to_draft WHERE to_draft=1 ORDER BY sort DESC",
    "BEGIN;",
    "COMMIT;",
    "SELECT parent FROM docs WHERE kind=? AND id=?",
    "SELECT sort, rowid FROM docs WHERE kind=? AND id=?",
    "SELECT id, parent, sort FROM docs WHERE rowid=?",
    "SELECT rowid, kind, data, sort FROM docs ORDER BY rowid",
    // The text lengths of matches: one by one where they are few among many entries, else the
    // whole stretch they lie in, read in one pass.
    "SELECT sz FROM search_docsize WHERE id=?",
    "SELECT id, sz FROM search_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC",
    // The index's terms that begin with a word, past the word itself (see wordTerms).
    "SELECT term FROM temp.search_terms WHERE term>?1 AND term<?2 LIMIT ?3",
    // The index's own pages, for its terms (see indexSegments).
    "SELECT v FROM search_config WHERE k='version'",
    "SELECT block FROM search_data WHERE id=?",
    "SELECT pgno FROM search_idx WHERE segid=?1 AND term<=?2 ORDER BY term DESC LIMIT 1",
    "SELECT pgno FROM search_idx WHERE segid=?1 AND term>?2 AND term<?3 ORDER BY term",
    "SELECT pgno FROM search_idx WHERE segid=?1 AND term>?2 ORDER BY term LIMIT 1",
    "SELECT data FROM docs INDEXED BY docs_unfinished WHERE " UNFINISHED_WHERE
    " AND kind=? ORDER BY sort DESC",
    // A read transaction's snapshot is taken by its first read; this one reads page 1 only.
    "SELECT 1 FROM sqlite_master LIMIT 1",
    "SELECT rowid, data FROM docs WHERE kind=? ORDER BY sort DESC LIMIT ? OFFSET ?",
    "SELECT data FROM docs WHERE rowid=?",
    "SELECT data FROM docs WHERE rowid=?1 AND kind=?2",
    // A row's parent of a kind: its row and sort key.
    "SELECT p.rowid, p.sort FROM docs m JOIN docs p ON p.kind=?2 AND p.id=m.parent "
    "WHERE m.rowid=?1",
    "INSERT OR REPLACE INTO kv_long(key,value) VALUES (?,?)",
    "INSERT OR REPLACE INTO kv(key,value) VALUES (?,x'')",
    "DELETE FROM kv_long WHERE key=?",
    // Keys from ?1 (the prefix) up to ?2 (past every key that begins with it), whose rest names
    // no document of kind ?3; substr and length both count characters.
    "DELETE FROM kv WHERE key>=?1 AND key<?2 AND typeof(value)<>'blob' AND NOT EXISTS "
    "(SELECT 1 FROM docs WHERE kind=?3 AND id=substr(kv.key,length(?1)+1))",
    "SELECT id, data FROM docs INDEXED BY docs_parent WHERE kind=? AND parent=? ORDER BY sort ASC",
    "SELECT id FROM docs INDEXED BY docs_parent WHERE kind=? AND parent=?",
    // A row value compares (sort, rowid) as docs_sort orders its entries, so a page is one range.
    "SELECT rowid, sort, data FROM docs INDEXED BY docs_sort WHERE kind=?1 AND (sort, rowid) < "
    "(?2, ?3) ORDER BY sort DESC, rowid DESC LIMIT ?4",
    // The index of participants' writes, as store_detail::peopleWriteSql("") gives them.
    "SELECT id FROM search_persons WHERE who=?1",
    "INSERT INTO search_persons(who) VALUES (?1)",
    "INSERT OR IGNORE INTO search_person_terms(term,person) VALUES (?1,?2)",
    "SELECT rows FROM search_people WHERE person=?1 AND chunk=?2",
    "INSERT OR REPLACE INTO search_people(person,chunk,rows) VALUES (?1,?2,?3)",
    "DELETE FROM search_people WHERE person=?1 AND chunk=?2",
    // The people with a term beginning with ?1 (up to ?2, ?1 with its last byte raised).
    "SELECT DISTINCT person FROM search_person_terms WHERE term>=?1 AND term<?2 LIMIT ?3",
    "SELECT chunk, rows FROM search_people WHERE person=?1",
    "SELECT max(id) FROM search_persons",
    // The people whose folded address or name holds ?1 anywhere.
    "SELECT id FROM search_persons WHERE instr(who, ?1) > 0 LIMIT ?2",
    "SELECT (SELECT id FROM search_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT 1), "
    "(SELECT id FROM search_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT 1)",
    "INSERT INTO docs_changes(state,rows) VALUES (?1,?2)",
    "DELETE FROM docs_changes WHERE seq<=?1",
};

}  // namespace

NorlStore::Statement NorlStore::statement(Connection& c, Sql sql) {
  static_assert(std::size(kSql) == static_cast<size_t>(Sql::count));
  const auto index = static_cast<size_t>(sql);
  sqlite3_stmt*& slot = c.cache[index];
  if (!slot) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(c.db, kSql[index], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(st);
      return Statement(c.db, nullptr);
    }
    slot = st;
  }
  return Statement(c.db, slot);
}

NorlStore::Statement NorlStore::statement(Sql sql) const {
  Statement st = statement(*writer_, sql);
  st.of(this);
  return st;
}

namespace {
thread_local uint64_t readFailures = 0;
thread_local std::string lastReadFailure;
}  // namespace

uint64_t storeReadFailuresOnThisThread() {
  return readFailures;
}

std::string lastStoreReadFailureOnThisThread() {
  return lastReadFailure;
}

void NorlStore::Statement::logFailure() const {
  ++readFailures;
  lastReadFailure = sqlite3_errmsg(db_);
  Log::core.error("A read of the store failed: %{public}s", lastReadFailure);
  // Pages read while another program had cut the file short are zeros, which the connection
  // would keep: its cache goes, so the next read takes them from the file again.
  sqlite3_db_release_memory(db_);
}

void NorlStore::runOrThrow(Statement& st) {
  if (!st.ok()) throw StoreError::sqlite(st.error());
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreError::sqlite(st.error());
}

void NorlStore::exec(const char* script) {
  char* message = nullptr;
  if (sqlite3_exec(db_, script, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown";
    sqlite3_free(message);
    throw StoreError::sqlite(text);
  }
}

}  // namespace norl
