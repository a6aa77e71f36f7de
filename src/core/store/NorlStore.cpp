#include "core/store/NorlStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <unordered_map>

#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/TodayItem.h"
#include "core/store/MappedReads.h"
#include "core/store/WalWriteBuffer.h"
#include "core/util/Log.h"
#include "core/util/Memory.h"
#include "core/util/Text.h"

namespace norl {

// The write connection's cache of pages, in KiB (see the store's opening).
constexpr size_t kWriteCacheKiB = 32768;

namespace store_detail {

// The change notification's state, shared with posted tasks and subscriptions by weak
// reference so that neither keeps the store alive nor touches it once it is gone.
struct Notifier {
  explicit Notifier(MainQueue& q) : queue(q) {}

  MainQueue& queue;
  std::mutex mutex;
  std::set<std::string> pending;
  bool scheduled = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>> handlers;

  static void mark(const std::shared_ptr<Notifier>& self, std::string_view kind) {
    {
      std::lock_guard guard(self->mutex);
      self->pending.emplace(kind);
      if (self->scheduled) return;  // the kind rides with the post already scheduled
      self->scheduled = true;
    }
    std::weak_ptr<Notifier> weak = self;
    self->queue.postAfter(NorlStore::changeDelay, [weak] {
      if (auto notifier = weak.lock()) notifier->fire();
    });
  }

  void fire() {
    std::set<std::string> kinds;
    std::vector<std::pair<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>>> targets;
    {
      std::lock_guard guard(mutex);
      kinds.swap(pending);
      scheduled = false;
      targets.assign(handlers.begin(), handlers.end());
    }
    for (auto& [id, handler] : targets) {
      {
        std::lock_guard guard(mutex);
        if (!handlers.contains(id)) continue;  // cancelled by an earlier handler
      }
      (*handler)(kinds);
    }
  }
};

}  // namespace store_detail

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
  count
};

namespace {

#define CONVERSATION_JSON "(CASE WHEN json_valid(CAST(data AS TEXT)) THEN CAST(data AS TEXT) END)"

// Outbox items not yet sent or cancelled and Today items not yet resolved: the few a long-used
// store still acts on among all it ever held. A row whose JSON does not say it is finished is kept.
#define UNFINISHED_WHERE                                                       \
  "kind IN ('outbox','today') AND coalesce(CASE kind WHEN 'outbox' THEN "      \
  "json_extract(" CONVERSATION_JSON                                            \
  ",'$.status') NOT IN ('sent','cancelled') ELSE json_type(" CONVERSATION_JSON \
  ",'$.resolved') IS NOT 'true' END,1)"

// The full-text table keeps no text of its own (content=''), and the text is its only column.
// An entry's rowid is its document's docs rowid with the kind's number above it (see
// searchRowid), so the entries of one kind are one range of rowids: a search of a kind reads
// only that range, in the order the documents were stored, and the document's id is read from
// docs. Prefix indexes of two and three characters serve a short word beginning (the search
// matches word beginnings) without expanding it over every word it starts.
#define SEARCH_TABLE \
  "fts5(text, content='', prefix='2 3', tokenize='unicode61 remove_diacritics 2')"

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
    // What an agent's Today reads on every call: the outbox items still on their way and the
    // Today items still open, without reading every one ever stored.
    "CREATE INDEX IF NOT EXISTS docs_unfinished ON docs(kind, sort) WHERE " UNFINISHED_WHERE ";";

// Values longer than this go to kv_long: kv's entries must stay inside its b-tree's pages
// (SQLite keeps about a thousand bytes of an index entry in a 4 KB page).
constexpr size_t kLongValueBytes = 512;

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
  if (sqlite3_exec(db,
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

bool hasTable(sqlite3* db, const char* name) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

// A store made before kv_long existed gets its long values moved there, in one transaction.
void moveLongValues(sqlite3* db) {
  const std::string longer = std::to_string(kLongValueBytes);
  char* message = nullptr;
  if (sqlite3_exec(db,
                   ("BEGIN IMMEDIATE;"
                    "INSERT OR REPLACE INTO kv_long(key,value) SELECT key, value FROM kv WHERE "
                    "typeof(value)='text' AND length(CAST(value AS BLOB))>" + longer + ";"
                    "UPDATE kv SET value=x'' WHERE key IN (SELECT key FROM kv_long);"
                    "COMMIT;").c_str(),
                   nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown";
    sqlite3_free(message);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw StoreError::sqlite(text);
  }
}

// The lists a conversation is on, as the columns of its row hold them: its state while it is
// neither archived nor trashed (inbox), whether the sorting routine may still have to sort it
// (to_sort) and whether the routine may have to draft a reply for it (to_draft); see the
// comments of unsortedConversations and draftableConversations. Snoozing, existing drafts and
// the routine's start time are left to the callers.
struct ConversationLists {
  std::optional<std::string_view> inbox;
  bool toSort = false;
  bool toDraft = false;
};

ConversationLists listsOf(const Conversation& c) {
  ConversationLists out;
  if (c.archived || c.trashed) return out;
  out.inbox = enumText(c.state);
  // Dates compared as stored: JSON has no NaN or infinity, so such a date is stored as the epoch.
  auto stored = [](Date d) {
    const double s = toSeconds(d);
    return std::isfinite(s) ? s : 0.0;
  };
  const double last = stored(c.lastMessageAt);
  out.toSort = !c.lastFromMe && c.stateSetBy.which() != Actor::Case::user &&
               c.sortRule != "senderAside" && (!c.sortedAt || stored(*c.sortedAt) < last);
  const double changedAt = std::max(last, c.cameBackAt ? stored(*c.cameBackAt) : 0.0);
  out.toDraft = c.state == ConversationState::needsYou && !c.handoffId &&
                (c.cameBackAt || (c.stateSetBy.isRoutine() && !c.lastFromMe)) &&
                (!c.draftTriedAt || stored(*c.draftTriedAt) < changedAt);
  return out;
}

// The lists of a conversation's stored bytes: none when they do not decode.
ConversationLists listsOfData(std::string_view data) {
  const std::optional<Conversation> c = tryDecodeJson<Conversation>(data);
  return c ? listsOf(*c) : ConversationLists{};
}

constexpr const char* kSql[] = {
    "BEGIN IMMEDIATE;",
    "COMMIT;",
    "ROLLBACK;",
    "SAVEPOINT batch;",
    "RELEASE batch;",
    "ROLLBACK TO batch;",
    "INSERT INTO docs(kind,id,parent,sort,data,inbox,to_sort,to_draft) VALUES (?,?,?,?,?,?,?,?)",
    "UPDATE docs SET parent=?, sort=?, data=?, inbox=?, to_sort=?, to_draft=? WHERE rowid=?",
    "SELECT rowid, data FROM docs WHERE kind=? AND id=?",
    "SELECT rowid, (parent IS ? AND sort=? AND data=?), data FROM docs WHERE kind=? AND id=?",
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
    "SELECT rowid, kind, data FROM docs ORDER BY rowid",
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
};

// The search index's terms, for the terms that begin with a query word where its pages cannot
// serve them (see wordTerms); a connection's own, in its temporary schema.
constexpr const char* kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING fts5vocab(main, search, row);";

// The key-value entry naming the version the search index was built by.
constexpr const char* kSearchVersionKey = "store:searchIndex";

// The newest conversations read into a read connection's cache when the store opens (see
// NorlStore::keepSearchFiguresLoaded): those a search without words reads first.
constexpr int64_t kWarmConversations = 5000;

// The key-value entry every commit that writes documents of a searchable kind sets to a value of
// its own, so that a state of those documents can be told from any other by reading it.
constexpr const char* kDocsStateKey = "store:searchableDocs";

// A search entry's rowid is its kind's number times this plus its document's docs rowid, so each
// kind's entries are a rowid range of their own, in the order of their documents.
constexpr int64_t kSearchKindStep = int64_t{1} << 48;

// The bytes of terms the search index holds in memory before it writes them out (see
// sizeSearchHash).
constexpr int64_t kSearchHashBytes = int64_t{8} << 20;

// The query's words: split at white space, quotation marks dropped (so the query text can never
// change what the expression means), at most searchTermLimit of them. A word made only of
// quotation marks is kept, empty.
std::vector<std::string> queryWords(std::string_view query) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (words.size() < NorlStore::searchTermLimit) {
      std::erase(piece, '"');
      words.push_back(std::move(piece));
    }
    piece.clear();
  };
  const std::string bounded = text::truncateUtf8Bytes(query, NorlStore::searchQueryBytes);
  for (char32_t c : text::scalars(bounded)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      flush();
    } else {
      text::appendUtf8(piece, c);
    }
  }
  flush();
  return words;
}

// FTS5 reads each word as a quoted phrase with a prefix match.
std::string prefixPhrase(const std::string& word) {
  return "\"" + word + "\"*";
}

std::string matchExpression(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += prefixPhrase(w);
  }
  return out;
}

// A query word the index holds as it is (ASCII letters and digits only, which the tokenizer keeps
// as one token and only lower-cases), long enough that no prefix index serves it: lower-cased,
// else nothing. FTS5 reads such a word's prefix phrase by first merging the entries of every term
// it begins, with their positions, for the whole index; the terms themselves joined by OR are
// read newest first and only as far as needed.
std::optional<std::string> plainWord(std::string_view piece) {
  std::string word;
  for (char c : piece) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    word += c;
  }
  constexpr size_t kLongestPrefixIndex = 3;
  if (word.size() <= kLongestPrefixIndex) return std::nullopt;
  return word;
}

// A word that gives FTS5 at least one token: one with an ASCII letter or digit, which the
// tokenizer always keeps. (FTS5 leaves out a phrase without tokens, which would shift the
// numbers of the phrases after it.)
bool hasToken(std::string_view piece) {
  return std::any_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The index's terms that begin with a plain word, past the word itself: at most kMostTerms,
// else nothing (its prefix phrase is read then). Terms that are not plain ASCII too are left to
// the prefix phrase, so every term is read back as the very same token.
template <class Terms>
std::optional<std::vector<std::string>> wordTerms(const std::string& word, Terms&& termsAfter) {
  constexpr int64_t kMostTerms = 64;
  std::string past = word;
  ++past.back();  // an ASCII letter or digit: the first text after all that begin with word
  std::optional<std::vector<std::string>> terms = termsAfter(word, past, kMostTerms + 1);
  if (!terms || static_cast<int64_t>(terms->size()) > kMostTerms) return std::nullopt;
  for (const std::string& t : *terms)
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }))
      return std::nullopt;
  return terms;
}

// The prefix index FTS5 reads a word's prefix phrase from ('1' for two characters, '2' for
// three), where the word is ASCII letters and digits only (the tokenizer's prefixes of those are
// the word lower-cased); nothing otherwise.
std::optional<char> prefixIndexOf(std::string_view word) {
  if (word.size() < 2 || word.size() > 3) return std::nullopt;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return std::nullopt;
  return static_cast<char>('0' + word.size() - 1);
}

// What a search asks FTS5: every query word must match, a plain word as itself or any term of
// the index that it begins (joined by OR), any other word as its prefix phrase. Each phrase's
// occurrences count as its word's (wordOfPhrase, by phrase number), so frequencies, lengths and
// scores are those of the words' prefix phrases.
struct SearchPlan {
  std::string expression;
  std::vector<size_t> wordOfPhrase;  // empty: phrase i is word i (the prefix phrases alone)
  size_t words = 0;
  // Each word's part of the expression: what it matches, and so what its weight depends on.
  std::vector<std::string> wordParts;
  // Each word's terms when it is grouped (the word itself first), else none.
  std::vector<std::vector<std::string>> termsOfWord;
};

template <class Terms>
SearchPlan searchPlan(const std::vector<std::string>& words, Terms&& termsAfter) {
  SearchPlan plan{matchExpression(words), {}, words.size(), {}, {}};
  for (const std::string& w : words) plan.wordParts.push_back(prefixPhrase(w));
  if (!std::all_of(words.begin(), words.end(), [](const std::string& w) { return hasToken(w); }))
    return plan;
  // A row's cost grows with the phrases of the query.
  constexpr size_t kMostPhrases = 130;
  std::string expression;
  std::vector<size_t> wordOfPhrase;
  std::vector<std::string> parts;
  std::vector<std::vector<std::string>> termsOfWord(words.size());
  bool grouped = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!expression.empty()) expression += " AND ";
    std::optional<std::vector<std::string>> terms;
    const std::optional<std::string> word = plainWord(words[i]);
    if (word) terms = wordTerms(*word, termsAfter);
    std::string part;
    if (terms && wordOfPhrase.size() + 1 + terms->size() + (words.size() - i - 1) <= kMostPhrases) {
      part = "(\"" + *word + "\"";
      for (const std::string& t : *terms) part += " OR \"" + t + "\"";
      part += ")";
      wordOfPhrase.insert(wordOfPhrase.end(), 1 + terms->size(), i);
      termsOfWord[i].push_back(*word);
      termsOfWord[i].insert(termsOfWord[i].end(), terms->begin(), terms->end());
      grouped = true;
    } else {
      part = prefixPhrase(words[i]);
      wordOfPhrase.push_back(i);
    }
    expression += part;
    parts.push_back(std::move(part));
  }
  if (grouped) {
    plan.expression = std::move(expression);
    plan.wordOfPhrase = std::move(wordOfPhrase);
    plan.wordParts = std::move(parts);
    plan.termsOfWord = std::move(termsOfWord);
  }
  return plan;
}

// ---- Ranking ----

// The part of SQLite's FTS5 extension interface the ranking uses (the system's SQLite ships no
// header for it). Members are in the interface's order; later ones are left out.
struct Fts5Context;
struct Fts5ExtensionApi {
  int iVersion;
  void* (*xUserData)(Fts5Context*);
  int (*xColumnCount)(Fts5Context*);
  int (*xRowCount)(Fts5Context*, sqlite3_int64* pnRow);
  int (*xColumnTotalSize)(Fts5Context*, int iCol, sqlite3_int64* pnToken);
  int (*xTokenize)(Fts5Context*, const char* pText, int nText, void* pCtx,
                   int (*xToken)(void*, int, const char*, int, int, int));
  int (*xPhraseCount)(Fts5Context*);
  int (*xPhraseSize)(Fts5Context*, int iPhrase);
  int (*xInstCount)(Fts5Context*, int* pnInst);
  int (*xInst)(Fts5Context*, int iIdx, int* piPhrase, int* piCol, int* piOff);
  sqlite3_int64 (*xRowid)(Fts5Context*);
  int (*xColumnText)(Fts5Context*, int iCol, const char** pz, int* pn);
  int (*xColumnSize)(Fts5Context*, int iCol, int* pnToken);
  int (*xQueryPhrase)(Fts5Context*, int iPhrase, void* pUserData,
                      int (*)(const Fts5ExtensionApi*, Fts5Context*, void*));
  int (*xSetAuxdata)(Fts5Context*, void* pAux, void (*xDelete)(void*));
  void* (*xGetAuxdata)(Fts5Context*, int bClear);
};
using Fts5Function = void (*)(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context*, int,
                              sqlite3_value**);
struct Fts5Api {
  int iVersion;
  void* xCreateTokenizer;
  void* xFindTokenizer;
  int (*xCreateFunction)(Fts5Api* pApi, const char* zName, void* pUserData, Fts5Function xFunction,
                         void (*xDestroy)(void*));
};

// What one query's ranking computes once: the average text length and each word's inverse
// document frequency.
struct RankData {
  double averageLength = 0;
  std::vector<double> idf;
};

// How many documents of the whole index match any of the phrases. A document is counted when a
// phrase first meets it: a bit per rowid below each kind's number (see kSearchKindStep), a list
// for any rowid past what the bits reach.
int countMatches(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<int>& phrases,
                 sqlite3_int64& hits) {
  auto count = [](const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
  };
  if (phrases.size() == 1) return api->xQueryPhrase(fts, phrases.front(), &hits, count);
  struct Seen {
    std::vector<std::vector<uint64_t>> bits;  // by the rowid's kind number
    std::vector<int64_t> beyond;
    sqlite3_int64 count = 0;
  } seen;
  auto mark = [](const Fts5ExtensionApi* a, Fts5Context* f, void* p) {
    auto& s = *static_cast<Seen*>(p);
    const int64_t rowid = a->xRowid(f);
    constexpr int64_t kMostKinds = 64;
    constexpr int64_t kMostBits = int64_t{1} << 32;
    const int64_t kind = rowid / kSearchKindStep;
    const int64_t at = rowid % kSearchKindStep;
    if (rowid < 0 || kind >= kMostKinds || at >= kMostBits) {
      s.beyond.push_back(rowid);
      return SQLITE_OK;
    }
    if (static_cast<size_t>(kind) >= s.bits.size()) s.bits.resize(static_cast<size_t>(kind) + 1);
    std::vector<uint64_t>& bits = s.bits[static_cast<size_t>(kind)];
    const auto word = static_cast<size_t>(at >> 6);
    if (word >= bits.size()) bits.resize(std::max(word + 1, bits.size() * 2));
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((bits[word] & bit) == 0) {
      bits[word] |= bit;
      ++s.count;
    }
    return SQLITE_OK;
  };
  for (int p : phrases)
    if (const int rc = api->xQueryPhrase(fts, p, &seen, mark); rc != SQLITE_OK) return rc;
  std::sort(seen.beyond.begin(), seen.beyond.end());
  hits = seen.count + (std::unique(seen.beyond.begin(), seen.beyond.end()) - seen.beyond.begin());
  return SQLITE_OK;
}

// The query's ranking data, its words' phrases given by wordOfPhrase (see SearchPlan; empty:
// one phrase a word). With leaveOutIdf a query of one word gets the one weight 1 instead of its
// inverse document frequency, which orders its rows the same (it only scales every score) but
// saves counting every row it matches.
// Words whose entry in wordHits is not negative take it as their count instead of counting; the
// others get theirs written there.
RankData* rankData(const Fts5ExtensionApi* api, Fts5Context* fts, bool leaveOutIdf,
                   const std::vector<size_t>& wordOfPhrase, std::vector<int64_t>* wordHits,
                   int& rc) {
  if (auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0))) return data;
  auto fresh = std::make_unique<RankData>();
  const int phrases = api->xPhraseCount(fts);
  if (!wordOfPhrase.empty() && wordOfPhrase.size() != static_cast<size_t>(phrases)) {
    rc = SQLITE_ERROR;
    return nullptr;
  }
  const size_t words =
      wordOfPhrase.empty() ? static_cast<size_t>(phrases) : wordOfPhrase.back() + 1;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK)
    fresh->averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
  for (size_t w = 0; rc == SQLITE_OK && w < words; ++w) {
    if (leaveOutIdf) {
      fresh->idf.push_back(1.0);
      break;
    }
    std::vector<int> ofWord;
    for (int p = 0; p < phrases; ++p)
      if ((wordOfPhrase.empty() ? static_cast<size_t>(p) : wordOfPhrase[static_cast<size_t>(p)]) ==
          w)
        ofWord.push_back(p);
    sqlite3_int64 hits = 0;
    if (wordHits && w < wordHits->size() && (*wordHits)[w] >= 0) {
      hits = (*wordHits)[w];
    } else {
      rc = countMatches(api, fts, ofWord, hits);
      if (rc == SQLITE_OK && wordHits && w < wordHits->size()) (*wordHits)[w] = hits;
    }
    double idf =
        std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    fresh->idf.push_back(idf);
  }
  if (rc != SQLITE_OK) return nullptr;
  RankData* data = fresh.release();
  rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<RankData*>(p); });
  return rc == SQLITE_OK ? data : nullptr;  // on failure xSetAuxdata has deleted it
}

// What the matches of one search give the ranking: for every match its rowid and how often each
// word occurs in it, and once the figures of the whole index that BM25 weighs them with. The
// statement hands it to norl_hits() as a bound pointer; the scores are computed afterwards, once
// each match's text length has been read (see searchHits), which costs far less than FTS5's
// lookup of the length row by row.
struct MatchCollector {
  static constexpr const char* kType = "norl_hits";
  bool leaveOutIdf = false;          // see rankData
  std::vector<size_t> wordOfPhrase;  // see SearchPlan
  std::vector<int64_t> wordHits;     // see rankData; empty: every word is counted
  bool weighed = false;              // averageLength and idf are known
  double averageLength = 0;
  std::vector<double> idf;
  size_t words = 0;
  std::vector<int64_t> rowids;
  std::vector<double> frequencies;  // words per match, in the order of rowids
};

// norl_hits(search, collector): adds the row's rowid and word frequencies to the collector; the
// first row also gives the weights (the same for every kind, since they are the whole index's).
void hitRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
            sqlite3_value** apVal) {
  auto* c =
      nVal > 0
          ? static_cast<MatchCollector*>(sqlite3_value_pointer(apVal[0], MatchCollector::kType))
          : nullptr;
  if (c == nullptr) {
    sqlite3_result_error(ctx, "norl_hits needs a collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!c->weighed) {
    RankData* data = rankData(api, fts, c->leaveOutIdf, c->wordOfPhrase,
                              c->wordHits.empty() ? nullptr : &c->wordHits, rc);
    if (rc == SQLITE_OK && data) {
      c->averageLength = data->averageLength;
      c->idf = data->idf;
      c->words = c->idf.size();
      c->weighed = true;
    }
  }
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  const size_t at = c->frequencies.size();
  if (rc == SQLITE_OK) c->frequencies.resize(at + c->words, 0.0);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    // A word's phrases count together, as the instances of its prefix phrase would.
    size_t word = static_cast<size_t>(phrase);
    if (!c->wordOfPhrase.empty() && word < c->wordOfPhrase.size()) word = c->wordOfPhrase[word];
    if (c->leaveOutIdf) word = 0;
    if (rc == SQLITE_OK && word < c->words) c->frequencies[at + word] += 1.0;
  }
  if (rc != SQLITE_OK) {
    c->frequencies.resize(at);
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  c->rowids.push_back(api->xRowid(fts));
  sqlite3_result_null(ctx);
}

// BM25 exactly as FTS5's bm25() computes it (the same constants and the same arithmetic in the
// same order), so scores and with them the order of results are bm25()'s: the weights, one
// match's phrase frequencies and its text length in tokens.
double bm25Score(const MatchCollector& c, const double* frequency, double length) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  double score = 0.0;
  for (size_t i = 0; i < c.idf.size(); ++i) {
    const double f = frequency[i];
    score += c.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / c.averageLength)));
  }
  return -1.0 * score;
}

// SQLite's varint (seven bits a byte, high bit set on all but the last, a ninth byte of eight
// bits), as FTS5 writes them too, at bytes[at], moving at past it; nothing when the bytes end
// inside it.
std::optional<uint64_t> readVarint(std::string_view bytes, size_t& at) {
  uint64_t v = 0;
  for (int n = 0;; ++n) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    if (n == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return v;
  }
}

// The token count of a row of the index's size table: one varint per column, summed over the
// columns, as FTS5 gives it for column -1. Nothing when the bytes end inside a varint.
std::optional<int64_t> tokenCount(std::string_view bytes) {
  int64_t total = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const std::optional<uint64_t> v = readVarint(bytes, i);
    if (!v) return std::nullopt;
    // FTS5 reads each size as a 32-bit integer.
    total += static_cast<int32_t>(static_cast<uint32_t>(*v));
  }
  return total;
}

// ---- The index's terms, read from its pages ----
//
// Listing the terms that begin with a word through an fts5vocab table reads every entry of every
// such term to count them, which for a common word costs as much as the search itself. The terms
// are read here from the index's own pages instead, as FTS5 stores them (its format 4): segments
// of leaf pages, each page holding terms in order with their entries, and per segment a table of
// the first term of each leaf page that begins a term, which finds the few pages a range of terms
// lies on.

// One segment of the index: its number and the leaf pages it holds now.
struct IndexSegment {
  int64_t id = 0;
  int64_t firstPage = 0;
  int64_t lastPage = 0;
  size_t age = 0;  // 0 for the newest segment, counting up to the oldest
};

// The segments of the index's structure record: a four-byte cookie, the numbers of levels and
// segments, a write counter, then for each level the number of segments being merged and of
// segments, each segment as its number and its first and last leaf page. Nothing when the
// record is not of exactly that form.
std::optional<std::vector<IndexSegment>> indexSegments(std::string_view record) {
  constexpr uint64_t kMostSegments = 2000;  // FTS5's own bound
  size_t at = 4;
  const std::optional<uint64_t> levels = readVarint(record, at);
  const std::optional<uint64_t> segments = readVarint(record, at);
  if (!levels || !segments || !readVarint(record, at) || *levels > kMostSegments ||
      *segments > kMostSegments)
    return std::nullopt;
  std::vector<IndexSegment> out;
  for (uint64_t level = 0; level < *levels; ++level) {
    const std::optional<uint64_t> merging = readVarint(record, at);
    const std::optional<uint64_t> count = readVarint(record, at);
    if (!merging || !count || *merging > *count || out.size() + *count > *segments)
      return std::nullopt;
    // Each level is newer than the next, and a level lists its segments oldest first.
    const size_t levelStart = out.size();
    for (uint64_t i = 0; i < *count; ++i) {
      const std::optional<uint64_t> id = readVarint(record, at);
      const std::optional<uint64_t> first = readVarint(record, at);
      const std::optional<uint64_t> last = readVarint(record, at);
      if (!id || !first || !last || *id == 0 || *id > 0xffff || *last >= (uint64_t{1} << 31))
        return std::nullopt;
      out.push_back({static_cast<int64_t>(*id), static_cast<int64_t>(*first),
                     static_cast<int64_t>(*last), levelStart + (*count - 1 - i)});
    }
  }
  if (at != record.size() || out.size() != *segments) return std::nullopt;
  return out;
}

// The rowid of a segment's leaf page in the index's data table.
int64_t leafRowid(int64_t segment, int64_t page) {
  return (segment << 37) + page;
}

// Where a term's list of entries lies on a leaf page: from `start` (just past the term) to
// `end`, the offset of the next term on the page, or 0 when the list goes on past the page.
struct TermOnPage {
  std::string term;
  size_t start = 0;
  size_t end = 0;
};

// The terms of a leaf page in [from, to), with where their lists lie. A page begins with two
// two-byte numbers, the second the offset of its footer; the footer lists the offsets of the
// terms that begin on the page (the first as it is, each later one as the distance from the one
// before). The first term is stored whole (its size, its bytes), each later one as the size it
// shares with the one before, the size of the rest and the rest. Nothing when the page does not
// parse so.
std::optional<std::vector<TermOnPage>> leafTerms(std::string_view page, std::string_view from,
                                                 std::string_view to) {
  if (page.size() < 4) return std::nullopt;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return std::nullopt;
  const std::string_view body = page.substr(0, footer);
  std::vector<TermOnPage> out;
  std::string term;
  size_t at = footer;
  uint64_t offset = 0;
  bool inRange = false;  // the term before is in [from, to)
  for (bool first = true; at < page.size(); first = false) {
    const std::optional<uint64_t> delta = readVarint(page, at);
    if (!delta || *delta >= footer) return std::nullopt;
    offset += *delta;
    if (offset >= footer) return std::nullopt;
    if (inRange) out.back().end = static_cast<size_t>(offset);
    size_t p = static_cast<size_t>(offset);
    std::optional<uint64_t> shared = 0;
    if (!first) shared = readVarint(body, p);
    const std::optional<uint64_t> rest = readVarint(body, p);
    if (!shared || !rest || *shared > term.size() || *rest > body.size() - p) return std::nullopt;
    term.resize(static_cast<size_t>(*shared));
    term.append(body.substr(p, static_cast<size_t>(*rest)));
    if (term >= to) break;  // the terms of a page are in order
    inRange = term >= from;
    if (inRange) out.push_back({term, p + static_cast<size_t>(*rest), 0});
  }
  return out;
}

// ---- Entries read from the index's pages ----
//
// A term's list in one segment holds its entries in rising rowid: the first rowid as it is, each
// later one as the distance from the one before, except that the first rowid a page holds is
// stored as it is too (the page's first two bytes give its offset, 0 when no entry begins there
// before a term). After each rowid a varint gives the size in bytes of the entry's positions
// times two, plus one when the entry is a deletion, then the positions: one varint each. A list
// goes on over the following pages until a page that holds a term; an entry's positions may
// continue on the next page, from its offset 4.

// What one entry of a term's list says: how many times the term occurs in the entry's text (the
// search table has a single column, so every varint of the positions is one position). An
// entry without positions is a deletion, which hides the entries of older segments.
struct ListEntry {
  int64_t rowid = 0;
  uint32_t occurrences = 0;
};

// A varint of a list into v, which must end before limit (mostly of one byte); false when it
// does not. A plain value rather than an optional: the optional went through memory in the
// lists' loops, and each read of it waited for the store before.
[[gnu::noinline]] bool longListVarint(std::string_view page, size_t limit, size_t& at,
                                      uint64_t& v) {
  const std::optional<uint64_t> read = readVarint(page.substr(0, limit), at);
  if (!read) return false;
  v = *read;
  return true;
}

inline bool listVarint(std::string_view page, size_t limit, size_t& at, uint64_t& v) {
  if (at < limit && (static_cast<uint8_t>(page[at]) & 0x80) == 0) {
    v = static_cast<uint8_t>(page[at++]);
    return true;
  }
  return longListVarint(page, limit, at, v);
}

// The bytes of eight, read as one number, whose high bit is set.
inline uint32_t highBits(uint64_t eight) {
  return static_cast<uint32_t>((((eight >> 7) & 0x0101010101010101) * 0x0101010101010101) >> 56);
}

// The positions among the `size` bytes of a page from `at`: the bytes that end a varint.
[[gnu::noinline]] uint32_t countManyPositions(std::string_view page, size_t at, size_t size) {
  uint32_t n = 0;
  const char* p = page.data() + at;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little)
    for (; i + 8 <= size; i += 8) {
      uint64_t eight = 0;
      std::memcpy(&eight, p + i, 8);
      n += 8 - highBits(eight);
    }
  for (; i < size; ++i) n += (static_cast<uint8_t>(p[i]) & 0x80) == 0;
  return n;
}

// The same for the few bytes most entries hold, read as one number where the page goes on that
// far.
[[gnu::always_inline]] inline uint32_t countPositions(std::string_view page, size_t at,
                                                      size_t size) {
  if constexpr (std::endian::native == std::endian::little)
    if (size < 8 && page.size() - at >= 8) {
      uint64_t eight = 0;
      std::memcpy(&eight, page.data() + at, 8);
      eight &= (uint64_t{1} << (8 * size)) - 1;
      return static_cast<uint32_t>(size) - highBits(eight);
    }
  return countManyPositions(page, at, size);
}

// A leaf page's header: where its first rowid lies and, read from the footer, where its first
// term lies (0 for either: none on the page). Nothing when the page does not parse so.
struct LeafHeader {
  size_t firstRowidAt = 0;
  size_t footer = 0;
  size_t firstTermAt = 0;
};

std::optional<LeafHeader> leafHeader(std::string_view page) {
  if (page.size() < 4) return std::nullopt;
  LeafHeader h;
  h.firstRowidAt =
      (static_cast<size_t>(static_cast<uint8_t>(page[0])) << 8) | static_cast<uint8_t>(page[1]);
  h.footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (h.footer < 4 || h.footer > page.size() || h.firstRowidAt > h.footer) return std::nullopt;
  if (h.footer < page.size()) {
    size_t f = h.footer;
    const std::optional<uint64_t> t = readVarint(page, f);
    if (!t || *t < 4 || *t >= h.footer) return std::nullopt;
    h.firstTermAt = static_cast<size_t>(*t);
  }
  return h;
}

// Reads the list that begins on `page` (its bytes) at `start` and ends at `end` there (0: it goes
// on over the following pages, read with pageAt(number), up to lastPage), calling each(entry)
// for every entry, in rising rowid (taken as unsigned). False when the pages do not parse as
// lists, or each returns false.
template <class PageAt, class Each>
bool readTermList(std::string_view page, int64_t number, size_t start, size_t end, int64_t lastPage,
                  PageAt&& pageAt, Each&& each) {
  size_t at = start;
  size_t limit = end != 0 ? end
                          : (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8 |
                             static_cast<uint8_t>(page[3]));
  if (limit > page.size() || at > limit) return false;
  ListEntry entry;
  uint64_t left = 0;       // bytes of the entry's positions still to come on later pages
  bool pending = false;    // an entry waits for the rest of its positions
  bool firstRowid = true;  // the next rowid is stored as it is
  bool met = false;        // an entry was read
  bool last = end != 0;    // the list ends at limit
  for (;;) {
    while (at < limit) {
      uint64_t rowid = 0;
      uint64_t size = 0;
      // Mostly both of one byte.
      if (const auto* u = reinterpret_cast<const uint8_t*>(page.data()) + at;
          at + 1 < limit && ((u[0] | u[1]) & 0x80) == 0) [[likely]] {
        rowid = u[0];
        size = u[1];
        at += 2;
      } else if (!listVarint(page, limit, at, rowid) || !listVarint(page, limit, at, size)) {
        return false;
      }
      // Every rowid of the list is past the one before (a page's first one, stored whole, too).
      if (firstRowid) [[unlikely]] {
        if (met && rowid <= static_cast<uint64_t>(entry.rowid)) return false;
        entry.rowid = static_cast<int64_t>(rowid);
        firstRowid = false;
        met = true;
      } else {
        const uint64_t next = static_cast<uint64_t>(entry.rowid) + rowid;
        if (next <= static_cast<uint64_t>(entry.rowid)) return false;
        entry.rowid = static_cast<int64_t>(next);
      }
      const uint64_t bytes = size >> 1;
      const size_t here = static_cast<size_t>(std::min<uint64_t>(bytes, limit - at));
      entry.occurrences = countPositions(page, at, here);
      at += here;
      left = bytes - here;
      if (left != 0) {
        pending = true;
        break;
      }
      if (!each(entry)) return false;
    }
    if (last) return !pending;
    // The list goes on on the next page, unless the segment ends here.
    if (number >= lastPage) return !pending;
    ++number;
    const std::optional<std::string_view> next = pageAt(number);
    if (!next) return false;
    page = *next;
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return false;
    const auto [firstRowidAt, footer, firstTermAt] = *header;
    // The positions carried over lie before the first rowid or term of the page.
    const size_t carried = firstRowidAt != 0  ? firstRowidAt
                           : firstTermAt != 0 ? firstTermAt
                                              : footer;
    if (pending) {
      const size_t here = static_cast<size_t>(std::min<uint64_t>(left, carried - 4));
      entry.occurrences += countPositions(page, 4, here);
      left -= here;
      if (left == 0) {
        if (4 + here != carried) return false;
        pending = false;
        if (!each(entry)) return false;
      } else if (carried != footer || firstRowidAt != 0 || firstTermAt != 0) {
        return false;
      }
    } else if (carried != 4) {
      return false;
    }
    if (firstRowidAt == 0) {
      if (firstTermAt != 0) return !pending;  // the next term begins
      continue;                               // positions only: the list goes on
    }
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
    last = firstTermAt != 0;
    firstRowid = true;
  }
}

// Where a term's list lies in one segment: the segment (its index in the structure), the page it
// begins on and where on it (see TermOnPage).
struct TermPlace {
  size_t segment = 0;
  int64_t page = 0;
  size_t start = 0;
  size_t end = 0;
};

// What reading the words' lists found. Each word keeps its terms' entries as they were read, in
// runs of one kind each in rising docs rowid, and per kind one bit for each docs rowid it
// matches: a few hundred kilobytes at a million documents, which stay in the processor's cache
// where an array of counts for every document did not (each term's list then missed it entry
// after entry). The occurrences are summed afterwards, only for the newest matches every word
// has (see newestMatches).
struct WordMatches {
  static constexpr int kRowidBits = 23;
  static constexpr uint32_t kRowidMask = (uint32_t{1} << kRowidBits) - 1;
  struct Entry {
    uint32_t key = 0;          // the kind's number above the docs rowid
    uint32_t occurrences = 0;  // none: it matches nothing
  };
  // Entries [begin, end) of one list and one kind.
  struct Run {
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Entry> entries;
  std::vector<Run> runs;
  std::vector<std::vector<uint64_t>> bits;  // by kind number
  int64_t hits = 0;                         // the documents matched, of every kind

  void clear() {
    entries.clear();
    runs.clear();
    hits = 0;
    for (std::vector<uint64_t>& b : bits) std::fill(b.begin(), b.end(), 0);
  }
};

struct ListScratch {
  // Docs rowids past this are left to FTS5.
  static constexpr int64_t kMostRowid = int64_t{1} << WordMatches::kRowidBits;
  static_assert(WordMatches::kRowidBits + 8 <= 32);
  uint32_t lastPass = 0;
  // For a term whose lists in several segments hold entries of the same rowids: the term pass
  // that last met a docs rowid (a newer segment's entry) and its kind.
  std::vector<uint32_t> termSeen;
  std::vector<uint8_t> termKind;
  std::vector<WordMatches> words;
  // The newest matches of one kind (see newestMatches): their bits, and how many lie above each
  // word of them.
  std::vector<uint64_t> chosen;
  std::vector<uint32_t> above;

  // A search takes far fewer pass numbers than are kept in reserve here, so none runs out
  // during one.
  void beginSearch() {
    if (lastPass < std::numeric_limits<uint32_t>::max() - (uint32_t{1} << 20)) return;
    std::fill(termSeen.begin(), termSeen.end(), 0);
    lastPass = 0;
  }
  uint32_t nextPass() { return ++lastPass; }
  void growSeen(size_t n) {
    if (n <= termSeen.size()) return;
    const size_t size = std::max(n, termSeen.size() + termSeen.size() / 2);
    termSeen.resize(size, 0);
    termKind.resize(size, 0);
  }
  void setWords(size_t n) {
    if (words.size() < n) words.resize(n);
  }
  // A word of many common terms leaves far more entries than most searches read: past this many
  // (or the room made ready for the store, if more), their memory is given back after the search.
  static constexpr size_t kMostKeptEntries = size_t{1} << 22;
  size_t readyEntries = 0;
  void release() {
    for (WordMatches& w : words)
      if (w.entries.capacity() > std::max(kMostKeptEntries, readyEntries))
        std::vector<WordMatches::Entry>().swap(w.entries);
  }
};

// Searches' scratch arrays, kept between searches (one per search running at once).
std::mutex listScratchMutex;
std::vector<std::unique_ptr<ListScratch>> idleListScratch;

struct HeldListScratch {
  std::unique_ptr<ListScratch> scratch;
  HeldListScratch() {
    std::lock_guard guard(listScratchMutex);
    if (!idleListScratch.empty()) {
      scratch = std::move(idleListScratch.back());
      idleListScratch.pop_back();
    } else {
      scratch = std::make_unique<ListScratch>();
    }
  }
  ~HeldListScratch() {
    scratch->release();
    std::lock_guard guard(listScratchMutex);
    idleListScratch.push_back(std::move(scratch));
  }
  HeldListScratch(const HeldListScratch&) = delete;
  HeldListScratch& operator=(const HeldListScratch&) = delete;
};

// Readies an idle scratch for a search of two words over docs rowids below `rowids`, its arrays
// written once, so the first such search does not fault in twenty-odd megabytes at a million
// messages. Made outside the lock: searches that start meanwhile take or make their own.
void prepareListScratch(size_t rowids) {
  std::unique_ptr<ListScratch> sc;
  {
    std::lock_guard guard(listScratchMutex);
    if (!idleListScratch.empty()) {
      sc = std::move(idleListScratch.back());
      idleListScratch.pop_back();
    }
  }
  if (!sc) sc = std::make_unique<ListScratch>();
  rowids = std::min(rowids, static_cast<size_t>(ListScratch::kMostRowid));
  sc->setWords(2);
  sc->growSeen(rowids);
  sc->readyEntries = std::max(sc->readyEntries, rowids);
  // Room for the entries of a word that most documents hold.
  for (WordMatches& w : sc->words)
    if (w.entries.capacity() < rowids) {
      w.entries.resize(rowids);
      w.entries.clear();
    }
  std::lock_guard guard(listScratchMutex);
  idleListScratch.push_back(std::move(sc));
}

enum class ListRead { done, unreadable, stopped };

// Reads every term list of the words from the index's pages, as FTS5 reads them: where a term's
// lists in several segments hold the same rowid, the newest segment's entry is the one that
// counts, and an entry without positions matches nothing. leaves holds the pages the terms were
// found on; pageAt reads the others. check() is asked after every thousand entries and stops the
// read when it returns true.
template <class PageAt, class Check>
ListRead readWordLists(ListScratch& sc, const std::vector<std::vector<std::string>>& termsOfWord,
                       const std::map<std::string, std::vector<TermPlace>>& places,
                       const std::vector<IndexSegment>& segments,
                       const std::unordered_map<int64_t, std::string>& leaves, PageAt&& pageAt,
                       Check&& check) {
  constexpr int kStepsPerCheck = 1000;
  constexpr int kBits = WordMatches::kRowidBits;
  constexpr uint32_t kMask = WordMatches::kRowidMask;
  sc.beginSearch();
  sc.setWords(termsOfWord.size());
  int steps = 0;
  bool stopped = false;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::vector<TermPlace> order;
  for (size_t w = 0; w < termsOfWord.size(); ++w) {
    WordMatches& word = sc.words[w];
    word.clear();
    bool rebuild = false;  // some term's lists share rowids
    int64_t hits = 0;      // the word's matches so far, counted here while its lists are read
    for (const std::string& term : termsOfWord[w]) {
      const auto found = places.find(term);
      if (found == places.end()) continue;
      order = found->second;
      std::sort(order.begin(), order.end(), [&](const TermPlace& a, const TermPlace& b) {
        return segments[a.segment].age < segments[b.segment].age;
      });
      // The term's lists (newest segment first) into the word's entries, each list split into
      // runs of one kind.
      const size_t termEntries = word.entries.size();
      const size_t termRuns = word.runs.size();
      for (const TermPlace& place : order) {
        const IndexSegment& segment = segments[place.segment];
        const auto leaf = leaves.find(leafRowid(segment.id, place.page));
        if (leaf == leaves.end()) return ListRead::unreadable;
        // The list's entries of one kind lie below runEnd (rowids rise): from runStart, which
        // keyBase stands for in a key, up to the kind's last docs rowid kept here.
        uint64_t runStart = 0;
        uint64_t runEnd = 0;
        uint32_t keyBase = 0;
        // The word's bits of the entry's kind, and how many words of them there are.
        std::vector<uint64_t>* kindBits = nullptr;
        uint64_t* bits = nullptr;
        size_t bitWords = 0;
        const bool read = readTermList(
            leaf->second, place.page, place.start, place.end, segment.lastPage,
            [&](int64_t page) { return pageAt(leafRowid(segment.id, page)); },
            [&](const ListEntry& e) __attribute__((always_inline)) {
              if (++steps == kStepsPerCheck) [[unlikely]] {
                steps = 0;
                if (check()) return !(stopped = true);
              }
              const auto rowid = static_cast<uint64_t>(e.rowid);
              if (rowid >= runEnd) [[unlikely]] {
                // The list's first entry, one of another kind, or one past what is kept.
                const uint64_t kind = rowid / kSearchKindStep;
                if (e.rowid < 0 || kind > 255 ||
                    rowid % kSearchKindStep >= static_cast<uint64_t>(ListScratch::kMostRowid))
                  return false;
                if (runEnd != 0) word.runs.back().end = word.entries.size();
                word.runs.push_back({word.entries.size(), word.entries.size()});
                if (kind >= word.bits.size()) word.bits.resize(kind + 1);
                kindBits = &word.bits[kind];
                bits = kindBits->data();
                bitWords = kindBits->size();
                runStart = kind * kSearchKindStep;
                runEnd = runStart + ListScratch::kMostRowid;
                keyBase = static_cast<uint32_t>(kind << kBits);
              }
              const auto at = static_cast<uint32_t>(rowid - runStart);
              word.entries.push_back({keyBase | at, e.occurrences});
              if (e.occurrences != 0) {
                // Set as read; where a term's lists in several segments share rowids, the
                // word's bits are made again below, once the older entries count for nothing.
                if ((at >> 6) >= bitWords) [[unlikely]] {
                  kindBits->resize(std::max<size_t>((at >> 6) + 1, bitWords * 3 / 2), 0);
                  bits = kindBits->data();
                  bitWords = kindBits->size();
                }
                const uint64_t bit = uint64_t{1} << (at & 63);
                hits += (bits[at >> 6] & bit) == 0;
                bits[at >> 6] |= bit;
              }
              return true;
            });
        if (stopped) return ListRead::stopped;
        if (!read) return ListRead::unreadable;
        if (runEnd != 0) word.runs.back().end = word.entries.size();
      }
      // Runs of one kind in different segments that share no stretch of rowids share no rowid;
      // where they do, each rowid met is marked, so an older segment's entry of it counts for
      // nothing.
      spans.clear();
      uint32_t highest = 0;  // the highest docs rowid of the term's entries
      for (size_t r = termRuns; r < word.runs.size(); ++r) {
        const WordMatches::Run& run = word.runs[r];
        spans.emplace_back(word.entries[run.begin].key, word.entries[run.end - 1].key);
        highest = std::max(highest, word.entries[run.end - 1].key & kMask);
      }
      std::sort(spans.begin(), spans.end());
      bool overlap = false;
      for (size_t i = 1; i < spans.size(); ++i)
        overlap = overlap || spans[i].first <= spans[i - 1].second;
      if (overlap) {
        sc.growSeen(static_cast<size_t>(highest) + 1);
        const uint32_t termPass = sc.nextPass();
        for (size_t i = termEntries; i < word.entries.size(); ++i) {
          WordMatches::Entry& e = word.entries[i];
          const uint32_t kind = e.key >> kBits;
          const uint32_t at = e.key & kMask;
          if (sc.termSeen[at] == termPass) {
            if (sc.termKind[at] != kind) return ListRead::unreadable;
            e.occurrences = 0;  // a newer segment's entry counts
            continue;
          }
          sc.termSeen[at] = termPass;
          sc.termKind[at] = static_cast<uint8_t>(kind);
        }
      }
      rebuild = rebuild || overlap;
    }
    word.hits = hits;
    if (!rebuild) continue;
    // Made again from the entries, each older segment's entry of a rowid a newer segment holds
    // now counting for nothing.
    word.hits = 0;
    for (std::vector<uint64_t>& bits : word.bits) std::fill(bits.begin(), bits.end(), 0);
    for (const WordMatches::Run& run : word.runs) {
      std::vector<uint64_t>& bits = word.bits[word.entries[run.begin].key >> kBits];
      for (size_t i = run.begin; i < run.end; ++i) {
        const WordMatches::Entry e = word.entries[i];
        if (e.occurrences == 0) continue;
        const uint32_t at = e.key & kMask;
        const uint64_t bit = uint64_t{1} << (at & 63);
        word.hits += (bits[at >> 6] & bit) == 0;
        bits[at >> 6] |= bit;
      }
    }
  }
  return ListRead::done;
}

// The bits set in v (std::popcount calls a library function where the processor's instruction
// cannot be assumed).
inline size_t bitCount(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555);
  v = (v & 0x3333333333333333) + ((v >> 2) & 0x3333333333333333);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<size_t>((v * 0x0101010101010101) >> 56);
}

// The docs rowids of kind `kind` that every word matches, highest first, at most `most`, into
// rowids, and into frequencies the occurrences of each word's terms in each of them (words per
// match, in the order of rowids).
void newestMatches(ListScratch& sc, size_t words, uint8_t kind, size_t most,
                   std::vector<uint32_t>& rowids, std::vector<double>& frequencies) {
  constexpr int kBits = WordMatches::kRowidBits;
  constexpr uint32_t kMask = WordMatches::kRowidMask;
  rowids.clear();
  frequencies.clear();
  if (words == 0 || most == 0) return;
  size_t size = std::numeric_limits<size_t>::max();
  for (size_t w = 0; w < words; ++w) {
    const std::vector<std::vector<uint64_t>>& bits = sc.words[w].bits;
    size = std::min(size, kind < bits.size() ? bits[kind].size() : 0);
  }
  if (size == 0) return;
  // The highest rowids every word's bits hold, walked down until `most` are found.
  std::vector<uint64_t>& chosen = sc.chosen;
  chosen.assign(size, 0);
  size_t found = 0;
  size_t low = size;  // the lowest word of bits holding one
  for (size_t i = size; i-- > 0 && found < most;) {
    uint64_t m = sc.words[0].bits[kind][i];
    for (size_t w = 1; w < words && m != 0; ++w) m &= sc.words[w].bits[kind][i];
    if (m == 0) continue;
    auto count = bitCount(m);
    for (; found + count > most; --count) m &= m - 1;  // the lowest are left out
    chosen[i] = m;
    found += count;
    low = i;
  }
  if (found == 0) return;
  // Each one's place in the order: the number chosen above its word, and above it in the word.
  std::vector<uint32_t>& above = sc.above;
  above.assign(size, 0);
  rowids.reserve(found);
  for (size_t i = size; i-- > low;) {
    above[i] = static_cast<uint32_t>(rowids.size());
    for (uint64_t m = chosen[i]; m != 0;) {
      const int bit = 63 - std::countl_zero(m);
      rowids.push_back(static_cast<uint32_t>(i * 64 + static_cast<size_t>(bit)));
      m &= ~(uint64_t{1} << bit);
    }
  }
  frequencies.assign(found * words, 0.0);
  // Only the entries at or above the lowest chosen rowid can be chosen: each run is read from
  // there.
  const uint32_t lowKey = static_cast<uint32_t>(kind) << kBits | rowids.back();
  for (size_t w = 0; w < words; ++w) {
    const WordMatches& word = sc.words[w];
    for (const WordMatches::Run& run : word.runs) {
      const WordMatches::Entry* begin = word.entries.data() + run.begin;
      const WordMatches::Entry* end = word.entries.data() + run.end;
      if (begin->key >> kBits != kind || (end - 1)->key < lowKey) continue;
      const WordMatches::Entry* e = std::lower_bound(
          begin, end, lowKey,
          [](const WordMatches::Entry& a, uint32_t key) { return a.key < key; });
      for (; e != end; ++e) {
        if (e->occurrences == 0) continue;
        const uint32_t at = e->key & kMask;
        const size_t i = at >> 6;
        if (i >= size) break;  // past every word's bits
        const int bit = static_cast<int>(at & 63);
        if (((chosen[i] >> bit) & 1) == 0) continue;
        const size_t place = above[i] + bitCount(chosen[i] >> bit >> 1);
        frequencies[place * words + w] += e->occurrences;
      }
    }
  }
}

// ---- A single word's newest entries, read from the end of its lists ----
//
// A single word is ranked over the newest matches of each kind only, and it needs no count of
// its matches (its weight is left out), so its lists are read from their last page down and
// the read stops once the ranked number of a kind's matches is found. Each page decodes alone:
// its first rowid is stored whole, and the positions an entry carries over onto the following
// pages lie at their beginning, before their first rowid or term.

// The entries of one term's list that lie on one page (rising rowid), and what the page carries
// over at its beginning from the entry before it: its bytes and the positions among them, and
// whether the whole page is carried over (it holds no rowid and no term).
struct ListPage {
  std::vector<ListEntry> entries;
  uint64_t lastLeft = 0;  // bytes of the last entry's positions on the following pages
  uint64_t carriedBytes = 0;
  uint32_t carriedPositions = 0;
  bool allCarried = false;
};

// Decodes a term's entries on a page: on the page its list begins on, from start to end (0: to
// the page's footer); on a later page, from its first rowid to its first term or footer. False
// when the page does not parse so.
bool decodeListPage(std::string_view page, bool first, size_t start, size_t end, ListPage& out) {
  out.entries.clear();
  out.lastLeft = 0;
  out.carriedBytes = 0;
  out.carriedPositions = 0;
  out.allCarried = false;
  if (page.size() < 4) return false;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return false;
  size_t at = start;
  size_t limit = 0;
  bool toFooter = false;  // the list may go on past this page
  if (first) {
    limit = end != 0 ? end : footer;
    toFooter = end == 0;
  } else {
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return false;
    const size_t firstRowidAt = header->firstRowidAt;
    const size_t firstTermAt = header->firstTermAt;
    size_t carried = footer;
    if (firstRowidAt != 0) carried = firstRowidAt;
    if (firstTermAt != 0) carried = std::min(carried, firstTermAt);
    if (carried < 4) return false;
    out.carriedBytes = carried - 4;
    out.carriedPositions = countPositions(page, 4, carried - 4);
    out.allCarried = firstRowidAt == 0 && firstTermAt == 0;
    if (firstRowidAt == 0 || (firstTermAt != 0 && firstRowidAt > firstTermAt)) return true;
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
    toFooter = firstTermAt == 0;
  }
  if (limit > page.size() || at > limit) return false;
  ListEntry entry;
  bool firstRowid = true;
  while (at < limit) {
    uint64_t rowid = 0;
    uint64_t size = 0;
    if (!listVarint(page, limit, at, rowid) || !listVarint(page, limit, at, size)) return false;
    if (!firstRowid && rowid == 0) return false;
    entry.rowid =
        firstRowid ? static_cast<int64_t>(rowid) : entry.rowid + static_cast<int64_t>(rowid);
    firstRowid = false;
    const uint64_t bytes = size >> 1;
    const size_t here = static_cast<size_t>(std::min<uint64_t>(bytes, limit - at));
    entry.occurrences = countPositions(page, at, here);
    at += here;
    out.entries.push_back(entry);
    if (bytes != here) {
      // Only the last entry of a list that goes on may carry positions over.
      if (!toFooter) return false;
      out.lastLeft = bytes - here;
    }
  }
  return true;
}

// The first rowid of a term's list on a page (see decodeListPage), stored whole: nothing inside
// when the page holds none of its entries, nothing at all when the page does not parse so.
std::optional<std::optional<int64_t>> firstListRowid(std::string_view page, bool first,
                                                     size_t start, size_t end) {
  if (page.size() < 4) return std::nullopt;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return std::nullopt;
  size_t at = start;
  size_t limit = first && end != 0 ? end : footer;
  if (!first) {
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return std::nullopt;
    const size_t firstRowidAt = header->firstRowidAt;
    const size_t firstTermAt = header->firstTermAt;
    if (firstRowidAt == 0 || (firstTermAt != 0 && firstRowidAt > firstTermAt))
      return std::optional<int64_t>();
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
  }
  if (limit > page.size() || at > limit) return std::nullopt;
  if (at == limit) return std::optional<int64_t>();
  const std::optional<uint64_t> rowid = readVarint(page.substr(0, limit), at);
  if (!rowid) return std::nullopt;
  return std::optional<int64_t>(static_cast<int64_t>(*rowid));
}

// One term's list in one segment, read from its last page down.
struct ListCursor {
  size_t term = 0;  // which of the word's terms
  size_t age = 0;   // its segment's (0: the newest)
  int64_t segment = 0;
  int64_t firstPage = 0;  // the page the list begins on, at start (ending at end, 0: further)
  int64_t lastPage = 0;
  size_t start = 0;
  size_t end = 0;
  int64_t page = 0;  // the page read now
  ListPage now;      // its entries, of which the first `left` are still to come
  size_t left = 0;
  uint64_t aboveBytes = 0;  // what the pages above carry over from this page's last entry
  uint32_t abovePositions = 0;
  [[nodiscard]] int64_t rowid() const { return now.entries[left - 1].rowid; }
};

// Reads the newest entries of a word's terms (of the index `index`, see fromPages) in rowids
// [low, high], newest first, and gives each
// rowid matched (the occurrences of its terms summed over them, more than none) to
// take(rowid, occurrences) until take returns false. Where a term has entries for the same rowid
// in several segments, the newest segment's entry is the one that counts, and an entry without
// positions matches nothing, as FTS5 reads them. leaves holds the pages the terms begin on;
// pageAt(rowid) reads the others and nextTermPage(segment, term) the first page after a term's
// own that begins a term (0: none). check() is asked after every thousand entries and stops the
// read when it returns true.
template <class PageAt, class NextTermPage, class Check, class Take>
ListRead readNewestOfWord(const std::vector<std::string>& terms,
                          const std::map<std::string, std::vector<TermPlace>>& places,
                          const std::vector<IndexSegment>& segments,
                          const std::unordered_map<int64_t, std::string>& leaves, PageAt&& pageAt,
                          NextTermPage&& nextTermPage, Check&& check, int64_t low, int64_t high,
                          Take&& take, char index = '0') {
  constexpr int kStepsPerCheck = 1000;
  std::vector<ListCursor> cursors;
  std::string bytes;
  // The bytes of a page of a cursor's segment; its first page is held in leaves.
  auto load = [&](const ListCursor& c, int64_t page) -> std::optional<std::string_view> {
    const int64_t id = leafRowid(c.segment, page);
    if (page == c.firstPage) {
      const auto leaf = leaves.find(id);
      if (leaf == leaves.end()) return std::nullopt;
      return std::string_view(leaf->second);
    }
    const std::optional<std::string_view> read = pageAt(id);
    if (!read) return std::nullopt;
    bytes.assign(read->data(), read->size());
    return std::string_view(bytes);
  };
  auto decode = [&](const ListCursor& c, int64_t page, ListPage& out) {
    const std::optional<std::string_view> b = load(c, page);
    return b && decodeListPage(*b, page == c.firstPage, c.start, c.end, out);
  };
  // Moves a cursor to `page` (what the pages above it carry over already known) and down past
  // pages without entries; false when the pages do not parse.
  auto enter = [&](ListCursor& c, int64_t page) -> bool {
    for (;; --page) {
      if (!decode(c, page, c.now)) return false;
      c.page = page;
      c.left = c.now.entries.size();
      if (!c.now.entries.empty()) {
        if (c.now.lastLeft != c.aboveBytes) return false;
        c.now.entries.back().occurrences += c.abovePositions;
      } else if (!c.now.allCarried && c.aboveBytes != 0) {
        return false;
      }
      // What this page carries over belongs to the last entry of the page below.
      c.aboveBytes = c.now.carriedBytes + (c.now.allCarried ? c.aboveBytes : 0);
      c.abovePositions = c.now.carriedPositions + (c.now.allCarried ? c.abovePositions : 0);
      if (c.left != 0) return true;
      if (page == c.firstPage) return c.aboveBytes == 0;
    }
  };
  // What the pages from `page` up carry over onto them (the beginning of a read in the middle).
  auto carriedFrom = [&](ListCursor& c, int64_t page) -> bool {
    c.aboveBytes = 0;
    c.abovePositions = 0;
    std::vector<ListPage> above;
    for (int64_t p = page; p <= c.lastPage; ++p) {
      above.emplace_back();
      if (!decode(c, p, above.back())) return false;
      if (!above.back().allCarried) break;
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      c.aboveBytes = it->carriedBytes + (it->allCarried ? c.aboveBytes : 0);
      c.abovePositions = it->carriedPositions + (it->allCarried ? c.abovePositions : 0);
    }
    return true;
  };
  // The first rowid of the list on a page, or of the nearest page below it that holds one.
  auto firstRowidBelow = [&](const ListCursor& c, int64_t page) -> std::optional<int64_t> {
    for (; page >= c.firstPage; --page) {
      const std::optional<std::string_view> b = load(c, page);
      if (!b) return std::nullopt;
      const std::optional<std::optional<int64_t>> first =
          firstListRowid(*b, page == c.firstPage, c.start, c.end);
      if (!first) return std::nullopt;
      if (*first) return **first;
    }
    return std::numeric_limits<int64_t>::min();
  };
  // The entries of the lists that lie on one page (most of a word's terms are rare), in [low,
  // high]: merged all at once rather than each by a cursor of its own.
  struct LooseEntry {
    int64_t rowid;
    size_t term;
    size_t age;
    uint32_t occurrences;
  };
  std::vector<LooseEntry> loose;

  for (size_t t = 0; t < terms.size(); ++t) {
    const auto found = places.find(terms[t]);
    if (found == places.end()) continue;
    for (const TermPlace& place : found->second) {
      const IndexSegment& s = segments[place.segment];
      ListCursor c;
      c.term = t;
      c.age = s.age;
      c.segment = s.id;
      c.firstPage = place.page;
      c.lastPage = place.page;
      c.start = place.start;
      c.end = place.end;
      if (place.end == 0) {
        const std::optional<int64_t> next = nextTermPage(s.id, index + terms[t]);
        if (!next) return ListRead::unreadable;
        c.lastPage = *next == 0 ? s.lastPage : std::min(*next, s.lastPage);
        if (c.lastPage < c.firstPage) return ListRead::unreadable;
      }
      if (c.lastPage == c.firstPage) {
        if (!decode(c, c.firstPage, c.now) || c.now.lastLeft != 0) return ListRead::unreadable;
        for (const ListEntry& e : c.now.entries)
          if (e.rowid >= low && e.rowid <= high)
            loose.push_back({e.rowid, t, c.age, e.occurrences});
        continue;
      }
      // The last page whose entries begin at or below high: found by halving when the list
      // goes on past high.
      int64_t top = c.lastPage;
      if (c.lastPage > c.firstPage) {
        const std::optional<int64_t> last = firstRowidBelow(c, c.lastPage);
        if (!last) return ListRead::unreadable;
        if (*last > high) {
          int64_t lo = c.firstPage;  // its first rowid is at most high, or no page's is
          int64_t hi = c.lastPage;   // its first rowid is past high
          while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const std::optional<int64_t> r = firstRowidBelow(c, mid);
            if (!r) return ListRead::unreadable;
            (*r > high ? hi : lo) = mid;
          }
          top = lo;
        }
      }
      if (top < c.lastPage && !carriedFrom(c, top + 1)) return ListRead::unreadable;
      if (!enter(c, top)) return ListRead::unreadable;
      while (c.left != 0 && c.rowid() > high) --c.left;
      cursors.push_back(std::move(c));
    }
  }
  // Moves a cursor to its next entry down; false when the pages do not parse.
  auto advance = [&](ListCursor& c) -> bool {
    if (--c.left != 0 || c.page == c.firstPage) return true;
    return enter(c, c.page - 1);
  };
  auto below = [&](size_t a, size_t b) { return cursors[a].rowid() < cursors[b].rowid(); };
  std::vector<size_t> heap;
  for (size_t i = 0; i < cursors.size(); ++i)
    if (cursors[i].left != 0 && cursors[i].rowid() >= low) heap.push_back(i);
  std::make_heap(heap.begin(), heap.end(), below);
  std::sort(loose.begin(), loose.end(),
            [](const LooseEntry& a, const LooseEntry& b) { return a.rowid > b.rowid; });
  size_t nextLoose = 0;
  std::vector<size_t> atRowid;
  std::vector<std::pair<size_t, uint32_t>> ofTerm;  // (age, occurrences) of each term's newest
  ofTerm.resize(terms.size());
  int steps = 0;
  while (!heap.empty() || nextLoose < loose.size()) {
    int64_t rowid = std::numeric_limits<int64_t>::min();
    if (!heap.empty()) rowid = cursors[heap.front()].rowid();
    if (nextLoose < loose.size()) rowid = std::max(rowid, loose[nextLoose].rowid);
    atRowid.clear();
    while (!heap.empty() && cursors[heap.front()].rowid() == rowid) {
      std::pop_heap(heap.begin(), heap.end(), below);
      atRowid.push_back(heap.back());
      heap.pop_back();
    }
    size_t looseEnd = nextLoose;
    while (looseEnd < loose.size() && loose[looseEnd].rowid == rowid) ++looseEnd;
    for (const size_t i : atRowid) ofTerm[cursors[i].term] = {SIZE_MAX, 0};
    for (size_t l = nextLoose; l < looseEnd; ++l) ofTerm[loose[l].term] = {SIZE_MAX, 0};
    auto newest = [&](size_t term, size_t entryAge, uint32_t n) {
      auto& [age, occurrences] = ofTerm[term];
      if (entryAge < age) {
        age = entryAge;
        occurrences = n;
      }
    };
    for (const size_t i : atRowid)
      newest(cursors[i].term, cursors[i].age,
             cursors[i].now.entries[cursors[i].left - 1].occurrences);
    for (size_t l = nextLoose; l < looseEnd; ++l)
      newest(loose[l].term, loose[l].age, loose[l].occurrences);
    uint64_t occurrences = 0;
    auto count = [&](size_t term) {
      occurrences += ofTerm[term].second;
      ofTerm[term].second = 0;  // counted once for the term
    };
    for (const size_t i : atRowid) count(cursors[i].term);
    for (size_t l = nextLoose; l < looseEnd; ++l) count(loose[l].term);
    steps += static_cast<int>(looseEnd - nextLoose + atRowid.size());
    nextLoose = looseEnd;
    if (steps >= kStepsPerCheck) {
      steps = 0;
      if (check()) return ListRead::stopped;
    }
    if (occurrences != 0 && !take(rowid, occurrences)) return ListRead::done;
    for (const size_t i : atRowid) {
      if (!advance(cursors[i])) return ListRead::unreadable;
      if (cursors[i].left != 0 && cursors[i].rowid() >= low) {
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), below);
      }
    }
  }
  return ListRead::done;
}

// The row count and the token count of the index's totals record (a varint each for the rows and
// for every column's tokens), as FTS5 gives them to bm25(); nothing when it does not parse so.
std::optional<std::pair<int64_t, int64_t>> indexTotals(std::string_view record) {
  size_t at = 0;
  const std::optional<uint64_t> rows = readVarint(record, at);
  if (!rows) return std::nullopt;
  int64_t tokens = 0;
  while (at < record.size()) {
    const std::optional<uint64_t> n = readVarint(record, at);
    if (!n) return std::nullopt;
    tokens += static_cast<int64_t>(*n);
  }
  return std::pair{static_cast<int64_t>(*rows), tokens};
}

// norl_idf(search): the first phrase's inverse document frequency as bm25() weighs it.
void phraseIdf(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
               sqlite3_value**) {
  int rc = SQLITE_OK;
  RankData* data = rankData(api, fts, false, {}, nullptr, rc);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, data->idf.empty() ? 1.0 : data->idf.front());
}

// Makes norl_hits() and norl_idf() known to a connection's full-text tables.
bool addRanking(sqlite3* db) {
  Fts5Api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api && api->iVersion >= 2 &&
         api->xCreateFunction(api, "norl_hits", nullptr, &hitRow, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, "norl_idf", nullptr, &phraseIdf, nullptr) == SQLITE_OK;
}

// A statement's plan must not depend on the values bound to it. Otherwise every statement that
// binds a kind is planned anew on every run: the planner compares the bound kind with the
// partial indexes' kind='conversation' to see whether they apply, so each new binding expires the
// plan (parsing and planning again cost more than a small read itself).
void keepPlans(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
}

std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

// What searches learn of the search index that stays true until it changes: the text length of
// each entry they ranked and how many entries each weighed word matches. Every write to the index
// adds a segment to its structure record (the merges that follow rewrite it too) and changes the
// totals record, so the two records name the state the figures are true of; an entry that has no
// token changes neither, but no search matches it. Used only outside a write transaction, whose
// entries the index holds in memory until it commits.
//
// Once the store is asked to keep them (see NorlStore::keepSearchFiguresLoaded), the lengths of
// every entry are read on a thread of their own: a first search otherwise reads thousands of
// them one page at a time. The store's own commits carry the table over to the state they make,
// forgetting only the lengths of the entries they wrote; a state that a commit of another
// connection made is read again whole.
struct NorlStore::SearchCache {
  // Entries past this rowid (of its kind) keep no length here: the table grows with the rowids.
  static constexpr int64_t kMostRowid = int64_t{1} << 23;
  // A length not known here (a longer one is read from the index each time).
  static constexpr uint16_t kUnknown = 0xFFFF;
  std::mutex mutex;
  std::string state;  // the structure and totals records the figures are of
  std::vector<std::vector<uint16_t>> lengths;            // by kind number, then docs rowid
  std::map<std::string, int64_t, std::less<>> wordHits;  // by the word's part of the expression
  // The lengths were read whole for `state`: a search of another state neither uses nor forgets
  // them, but has them read again.
  bool whole = false;

  // The loading thread, started once: asked to read (`reload`), reading (`busy`).
  std::thread loader;
  std::atomic<bool> keep{false};
  std::atomic<bool> stop{false};
  bool reload = false;
  bool busy = false;
  bool scratchPrepared = false;  // loader thread only
  std::condition_variable wake;
  std::condition_variable done;

  // Readies a read connection for the first searches (loader thread only, set before it starts).
  std::function<void()> warm;
  // The searchable kinds, by name with their numbers (set before the loader starts).
  std::vector<std::pair<std::string, int64_t>> kinds;
  // The sort key, kind and parent's row of every document of a searchable kind, by docs rowid,
  // as of the state `state` of those documents (see kDocsStateKey): a search's matches are spread
  // over the whole table, and looking up each one's sort key and parent read a page of its own,
  // most of a word's first search at a million messages. The store's own commits forget the
  // rows they wrote as they commit; any other state has them read again.
  struct RowFacts {
    static constexpr uint32_t kNoParent = 0;
    static constexpr uint32_t kUnresolved = 0xFFFFFFFF;  // looked up where asked
    static constexpr uint32_t kAmbiguous = 0xFFFFFFFE;   // ids of several kinds: looked up
    std::optional<std::string> state;                    // nothing: none kept
    std::vector<double> sort;
    std::vector<uint32_t> parent;  // the parent's row, or one of the marks above
    std::vector<uint8_t> kind;     // the kind's number; 0: not known here
    [[nodiscard]] uint8_t kindOf(int64_t row) const {
      return row >= 0 && row < static_cast<int64_t>(kind.size()) ? kind[static_cast<size_t>(row)]
                                                                 : 0;
    }
    void forget(int64_t row) {
      if (row >= 0 && row < static_cast<int64_t>(kind.size())) kind[static_cast<size_t>(row)] = 0;
    }
    void grow(size_t n) {
      if (n <= kind.size()) return;
      const size_t size = std::max(n, kind.size() + kind.size() / 2);
      sort.resize(size, 0.0);
      parent.resize(size, kNoParent);
      kind.resize(size, 0);
    }
  } facts;
  // The commits of searchable documents made while the facts are read, for them to follow.
  struct DocsCommit {
    std::string before;
    std::string after;
    std::vector<int64_t> rows;
    bool erased = false;
  };
  bool readingFacts = false;
  std::vector<DocsCommit> commitsWhileReading;

  // After the write connection committed writes of searchable documents, from state `before` to
  // `after`: the facts of the rows written are forgotten, or all of them when they were of
  // another state or the documents were erased (read again when kept).
  void docsCommitted(DocsCommit commit) {
    std::lock_guard guard(mutex);
    if (facts.state && *facts.state == commit.before && !commit.erased) {
      for (const int64_t row : commit.rows) facts.forget(row);
      facts.state = commit.after;
    } else if (facts.state) {
      facts = RowFacts{};
      askFacts();
    }
    if (readingFacts) commitsWhileReading.push_back(std::move(commit));
  }
  // Under the mutex: has the facts read again (when kept and not being read).
  void askFacts() {
    if (!keep.load() || readingFacts || busy) return;
    reload = true;
    wake.notify_one();
  }

  // What the write transaction under way wrote to the index (write connection only, under the
  // store's lock): the entries' rowids, and the state and data version it began from.
  struct Writes {
    bool any = false;
    std::optional<std::string> before;
    int64_t version = -1;
    std::vector<int64_t> rowids;
  } writes;

  // Forgets the figures when the index is no longer in `now`, unless they were read whole.
  void enter(const std::string& now) {
    if (state == now) return;
    if (whole) {
      reload = true;
      wake.notify_one();
      return;
    }
    state = now;
    lengths.clear();
    wordHits.clear();
  }
  void clear() {
    std::lock_guard guard(mutex);
    forget();
  }
  // Under the mutex.
  void forget() {
    state.clear();
    lengths.clear();
    wordHits.clear();
    if (whole) {
      reload = true;
      wake.notify_one();
    }
  }

  // The state of the index `db` reads: its structure and totals records; nothing when it cannot
  // be read the way searches read it.
  static std::optional<std::string> stateOf(sqlite3* db) {
    std::optional<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM search_config WHERE k='version'", -1, &st, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != 4) {
      sqlite3_finalize(st);
      return out;
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT block FROM search_data WHERE id=?", -1, &st, nullptr) !=
        SQLITE_OK)
      return out;
    auto block = [&](int64_t id) -> std::optional<std::string> {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, id);
      if (sqlite3_step(st) != SQLITE_ROW) return std::nullopt;
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
      return std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    };
    const std::optional<std::string> structure = block(10);
    const std::optional<std::string> totals = block(1);
    sqlite3_finalize(st);
    if (!structure || !totals || !indexSegments(*structure)) return out;
    out = std::to_string(structure->size()) + ":" + *structure + *totals;
    return out;
  }
  static int64_t dataVersion(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }

  // Before the write connection writes the entry `rowid` inside its transaction.
  void writing(sqlite3* db, int64_t rowid) {
    if (!writes.any) {
      writes.any = true;
      // The transaction holds the write lock, and the entries it wrote so far are in memory.
      if (keep.load(std::memory_order_acquire)) {
        writes.before = stateOf(db);
        writes.version = dataVersion(db);
      }
    }
    if (writes.before) writes.rowids.push_back(rowid);
  }
  // Before the index is emptied: the entries it drops are not listed.
  void erasing() {
    writes.any = true;
    writes.before.reset();
  }
  // After the write connection's transaction committed: the figures follow it when they were
  // those of the state it began from and no other connection committed since.
  void committed(sqlite3* db) {
    if (!writes.any) return;
    const Writes w = std::exchange(writes, Writes{});
    std::optional<std::string> after;
    if (w.before && dataVersion(db) == w.version) after = stateOf(db);
    std::lock_guard guard(mutex);
    if (!after || state != *w.before) {
      forget();
      return;
    }
    state = *after;
    wordHits.clear();
    for (const int64_t rowid : w.rowids) {
      const auto number = static_cast<size_t>(rowid / kSearchKindStep);
      const int64_t at = rowid % kSearchKindStep;
      if (number < lengths.size() && at < static_cast<int64_t>(lengths[number].size()))
        lengths[number][static_cast<size_t>(at)] = kUnknown;
    }
  }
  void rolledBack() { writes = Writes{}; }

  // Reads every entry's length from the file at `path`, and again whenever asked, until stopped.
  void run(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK)
      sqlite3_busy_timeout(db, 1000);
    for (;;) {
      {
        std::unique_lock guard(mutex);
        wake.wait(guard, [&] { return reload || stop.load(); });
        if (stop.load()) break;
        reload = false;
        busy = true;
      }
      load(db);
      // Once per store, after the first reading.
      if (warm) std::exchange(warm, nullptr)();
      std::lock_guard guard(mutex);
      busy = false;
      done.notify_all();
    }
    sqlite3_close_v2(db);
    std::lock_guard guard(mutex);
    busy = false;
    done.notify_all();
  }
  // The facts of every searchable document as of the read transaction open on db, unless those
  // kept are of its state already; nothing when they cannot be read (or the reading stops).
  std::optional<RowFacts> loadFacts(sqlite3* db) {
    std::optional<std::string> now;
    {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key=?", -1, &st, nullptr) != SQLITE_OK)
        return std::nullopt;
      sqlite3_bind_text(st, 1, kDocsStateKey, -1, SQLITE_STATIC);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
        now = text ? reinterpret_cast<const char*>(text) : "";
      }
      sqlite3_finalize(st);
    }
    if (!now) return std::nullopt;
    {
      std::lock_guard guard(mutex);
      if (facts.state == now) return std::nullopt;
    }
    RowFacts read;
    read.state = now;
    // Runs sql with kind names bound, handing each row's two integers (or rowid and real) to each;
    // false when it fails or the loader is stopped.
    auto rows = [&](const char* sql, const std::string& a, const std::string* b, auto&& each) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
      sqlite3_bind_text(st, 1, a.c_str(), static_cast<int>(a.size()), SQLITE_STATIC);
      if (b) sqlite3_bind_text(st, 2, b->c_str(), static_cast<int>(b->size()), SQLITE_STATIC);
      int rc = SQLITE_ROW;
      for (uint64_t n = 0; (rc = sqlite3_step(st)) == SQLITE_ROW; ++n) {
        if (n % 4096 == 0 && stop.load(std::memory_order_relaxed)) break;
        each(st);
      }
      sqlite3_finalize(st);
      return rc == SQLITE_DONE;
    };
    auto inRange = [](int64_t row) { return row >= 0 && row < kMostRowid; };
    for (const auto& [kind, number] : kinds) {
      if (number <= 0 || number > 255) continue;
      const bool ok = rows("SELECT rowid, sort FROM docs INDEXED BY docs_sort WHERE kind=?1", kind,
                           nullptr, [&](sqlite3_stmt* st) {
                             const int64_t row = sqlite3_column_int64(st, 0);
                             if (!inRange(row)) return;
                             read.grow(static_cast<size_t>(row) + 1);
                             read.sort[static_cast<size_t>(row)] = sqlite3_column_double(st, 1);
                             read.kind[static_cast<size_t>(row)] = static_cast<uint8_t>(number);
                           });
      if (!ok) return std::nullopt;
    }
    // Every document with a parent has it looked up, unless a searchable kind holds exactly one
    // document of that id.
    std::vector<const std::string*> parentKinds;
    for (const auto& [kind, number] : kinds) {
      bool any = false;
      if (!rows("SELECT 1 FROM docs WHERE kind=?1 LIMIT 1", kind, nullptr,
                [&](sqlite3_stmt*) { any = true; }))
        return std::nullopt;
      if (any) parentKinds.push_back(&kind);
    }
    // A kind's documents in the order of their parents' ids, each id looked up once in every
    // kind that has documents.
    sqlite3_stmt* find = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE kind=?1 AND id=?2", -1, &find,
                           nullptr) != SQLITE_OK)
      return std::nullopt;
    std::string parent;
    uint32_t found = RowFacts::kUnresolved;
    bool failed = false;
    auto resolve = [&] {
      found = RowFacts::kUnresolved;
      for (const std::string* parentKind : parentKinds) {
        sqlite3_reset(find);
        sqlite3_bind_text(find, 1, parentKind->c_str(), static_cast<int>(parentKind->size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(find, 2, parent.c_str(), static_cast<int>(parent.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(find);
        if (rc == SQLITE_ROW) {
          const int64_t row = sqlite3_column_int64(find, 0);
          found = found == RowFacts::kUnresolved && inRange(row) ? static_cast<uint32_t>(row)
                                                                 : RowFacts::kAmbiguous;
        } else if (rc != SQLITE_DONE) {
          failed = true;
        }
      }
    };
    for (const auto& [kind, number] : kinds) {
      if (number <= 0 || number > 255) continue;
      bool first = true;
      const bool ok = rows(
          "SELECT rowid, parent FROM docs INDEXED BY docs_parent WHERE kind=?1 AND parent IS NOT "
          "NULL ORDER BY parent",
          kind, nullptr, [&](sqlite3_stmt* st) {
            const int64_t row = sqlite3_column_int64(st, 0);
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            const std::string_view id(text ? text : "",
                                      static_cast<size_t>(sqlite3_column_bytes(st, 1)));
            if (first || id != parent) {
              first = false;
              parent.assign(id);
              resolve();
            }
            if (read.kindOf(row) != 0) read.parent[static_cast<size_t>(row)] = found;
          });
      if (!ok || failed) {
        sqlite3_finalize(find);
        return std::nullopt;
      }
    }
    sqlite3_finalize(find);
    return read;
  }

  void load(sqlite3* db) {
    {
      // Commits from here on are followed by the facts read (a commit the read's state holds
      // already does not chain up to it).
      std::lock_guard guard(mutex);
      readingFacts = true;
      commitsWhileReading.clear();
    }
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::lock_guard guard(mutex);
      readingFacts = false;
      return;
    }
    const std::optional<std::string> now = stateOf(db);
    bool current = !now;
    if (now) {
      std::lock_guard guard(mutex);
      current = whole && state == *now;
    }
    std::vector<std::vector<uint16_t>> table;
    sqlite3_stmt* st = nullptr;
    bool complete = false;
    if (!current && sqlite3_prepare_v2(db, "SELECT id, sz FROM search_docsize ORDER BY id", -1, &st,
                                       nullptr) == SQLITE_OK) {
      int rc = SQLITE_ROW;
      for (uint64_t row = 0; (rc = sqlite3_step(st)) == SQLITE_ROW; ++row) {
        if (row % 4096 == 0 && stop.load(std::memory_order_relaxed)) break;
        const int64_t id = sqlite3_column_int64(st, 0);
        const auto number = static_cast<size_t>(id / kSearchKindStep);
        const int64_t at = id % kSearchKindStep;
        if (id < 0 || at >= kMostRowid || number > 255) continue;
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 1));
        const std::optional<int64_t> n = tokenCount(
            std::string_view(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 1))));
        if (!n || *n < 0 || *n >= kUnknown) continue;
        if (number >= table.size()) table.resize(number + 1);
        std::vector<uint16_t>& known = table[number];
        if (at >= static_cast<int64_t>(known.size()))
          known.resize(std::max(static_cast<size_t>(at) + 1, known.size() + known.size() / 2),
                       kUnknown);
        known[static_cast<size_t>(at)] = static_cast<uint16_t>(*n);
      }
      complete = rc == SQLITE_DONE;
      // Without the room the growth left past the last entry.
      for (std::vector<uint16_t>& known : table) {
        while (!known.empty() && known.back() == kUnknown) known.pop_back();
        known.shrink_to_fit();
      }
    }
    sqlite3_finalize(st);
    std::optional<RowFacts> read = loadFacts(db);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    {
      std::lock_guard guard(mutex);
      if (read) {
        // What committed since the read began: followed where the states chain up.
        for (const DocsCommit& commit : commitsWhileReading) {
          if (!read->state || *read->state != commit.before) continue;
          if (commit.erased) {
            read.reset();
            break;
          }
          for (const int64_t row : commit.rows) read->forget(row);
          read->state = commit.after;
        }
        if (read) facts = std::move(*read);
      }
      readingFacts = false;
      commitsWhileReading.clear();
    }
    if (!complete) return;
    size_t rowids = 0;
    for (const std::vector<uint16_t>& known : table) rowids = std::max(rowids, known.size());
    {
      std::lock_guard guard(mutex);
      state = *now;
      lengths = std::move(table);
      wordHits.clear();
      whole = true;
    }
    // Once per store: after releaseMemory only a search makes the scratch again.
    if (!scratchPrepared) prepareListScratch(rowids);
    scratchPrepared = true;
  }
  void halt() {
    {
      std::lock_guard guard(mutex);
      stop.store(true);
      wake.notify_one();
    }
    if (loader.joinable()) loader.join();
  }
};

// A cached statement in use: bound on the way in, reset and cleared on the way out.
class NorlStore::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Statement(const Statement&) = delete;
  ~Statement() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  [[nodiscard]] bool ok() const { return st_ != nullptr; }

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
  // Column 0 of every row; NULL and empty values are skipped; any other result ends the list.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    while (step() == SQLITE_ROW) {
      const std::string_view v = column(0);
      if (!v.empty()) out.emplace_back(v);
    }
    return out;
  }
  [[nodiscard]] std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

namespace {

// A connection's wait for a database lock another connection holds.
struct BusyWait {
  const std::atomic<int64_t>* limitMillis = nullptr;  // the store's setting
  std::chrono::steady_clock::time_point since;
};

// Every connection, the write connection included, waits out a lock another connection holds.
// Under WAL a reader takes the log's write lock for a moment whenever it meets the log index
// while a commit is rewriting its header, so even the one writer of the process can find that
// lock taken; without a handler its BEGIN IMMEDIATE fails at once. Such holds are short, so the
// wait yields first and sleeps in short steps only after that, up to the store's busy wait.
int waitWhileBusy(void* arg, int attempt) {
  auto& wait = *static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.since = now;
  if (now - wait.since >= std::chrono::milliseconds(wait.limitMillis->load())) return 0;
  constexpr int kYields = 100;
  if (attempt < kYields)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(100) *
                                std::min(attempt - kYields + 1, 20));
  return 1;
}

}  // namespace

// One SQLite connection with its prepared statements.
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

struct NorlStore::Connection {
  sqlite3* db = nullptr;
  BusyWait busy;
  std::vector<sqlite3_stmt*> cache = std::vector<sqlite3_stmt*>(static_cast<size_t>(Sql::count));
  LookupMemo memo{};
};

void NorlStore::ConnectionDeleter::operator()(Connection* c) const {
  for (sqlite3_stmt* st : c->cache) sqlite3_finalize(st);
  sqlite3_close_v2(c->db);
  delete c;
}

NorlStore::Statement NorlStore::statement(Connection& c, Sql sql) {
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
  return statement(*writer_, sql);
}

// ---- Checkpoints ----

// Copies the write-ahead log into the database on a connection and thread of its own, so that
// neither the copying nor the waits for the disk that go with it (the log, then the database,
// are synced) fall on the writer's commits. A checkpoint is asked once the log holds
// kWalCheckpointFrames (SQLite's own threshold), during bulk transactions every
// kWalBulkStepFrames (see committed), and it never waits for the writer. The log
// starts over only when a transaction begins after a checkpoint copied all of it; a writer that
// keeps committing can miss that moment, so once the log holds kWalWriterFrames the writer
// checkpoints it itself, as it always did, copying what the checkpointer left (usually little),
// and the log is bounded as before. A bulk transaction's commit (thousands of frames each, so
// the writer copied about every other one itself) leaves it to the checkpointer up to
// kWalBulkFrames, and past kWalRestartFrames the writer lets the log start over before its next
// transaction (see beforeTransaction); the log file is cut back to kWalFileBytes when it starts
// over. Every kWalFlushFrames new frames the thread also starts the log's new pages toward the
// disk, so that the sync of the log before a checkpoint (the last one at close, which the closing
// thread waits for) has little left to write. Durability is SQLite's either way: what a commit
// returned is in the log, and a checkpoint syncs the log before it copies.
struct NorlStore::Checkpointer {
  static constexpr int kWalCheckpointFrames = 1000;
  static constexpr int kWalWriterFrames = 8000;
  static constexpr int kWalBulkFrames = 64000;
  static constexpr int kWalRestartFrames = 12000;
  static constexpr int kWalBulkStepFrames = 4000;
  static constexpr int kWalFlushFrames = 1000;
  static constexpr int64_t kWalFileBytes = int64_t{64} << 20;

  explicit Checkpointer(std::string path) : path(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard guard(mutex);
      stop = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The write connection's hook after each commit, with the frames now in the log.
  static int committed(void* arg, sqlite3* db, const char* name, int frames) {
    auto& self = *static_cast<Checkpointer*>(arg);
    // The commit is done and its write lock released: a read from now on sees it.
    self.commits.fetch_add(1, std::memory_order_release);
    self.logFrames.store(frames, std::memory_order_relaxed);
    const int before = self.lastFrames.exchange(frames, std::memory_order_relaxed);
    int flushed = self.flushedAt.load(std::memory_order_relaxed);
    if (frames < flushed) flushed = 0;  // the log started over
    if (frames - flushed >= kWalFlushFrames) {
      self.flushedAt.store(frames, std::memory_order_relaxed);
      {
        std::lock_guard guard(self.mutex);
        if (!self.failed) {
          self.flush = true;
          if (!self.thread.joinable()) self.thread = std::thread([&self] { self.run(); });
        }
      }
      self.wake.notify_one();
    }
    if (frames < kWalCheckpointFrames) return SQLITE_OK;
    const bool bulk = self.bulk.load(std::memory_order_relaxed);
    if (bulk) {
      // Bulk commits rewrite much the same index pages each time: copied after every commit,
      // the same pages went to the database file and to the disk over and over, most of the
      // checkpoints' time, nearly all of it in the kernel. The log is copied once
      // kWalBulkStepFrames more have come, and after every commit again once it is within two
      // commits of kWalRestartFrames, so that the writer's wait before the log starts over is
      // for a checkpoint of one commit, as before.
      const int commitFrames = frames > before ? frames - before : frames;
      int asked = self.askedAt.load(std::memory_order_relaxed);
      if (frames < asked) asked = 0;  // the log started over
      if (frames - asked < kWalBulkStepFrames && frames + 2 * commitFrames < kWalRestartFrames)
        return SQLITE_OK;
    }
    self.askedAt.store(frames, std::memory_order_relaxed);
    bool byWriter = frames >= (bulk ? kWalBulkFrames : kWalWriterFrames);
    {
      std::lock_guard guard(self.mutex);
      byWriter = byWriter || self.failed;
      if (!byWriter) {
        self.wanted = true;
        if (!self.thread.joinable()) self.thread = std::thread([&self] { self.run(); });
      }
    }
    if (byWriter) {
      // A checkpoint under way elsewhere would make this one fail at once (SQLite allows one
      // at a time and never waits for it), and the log would grow on: it is waited for.
      std::lock_guard pass(self.running);
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      self.logFrames.store(0, std::memory_order_relaxed);
    } else {
      self.wake.notify_one();
    }
    return SQLITE_OK;
  }

  // Before the writer's transaction begins. A writer that begins each bulk transaction while
  // the thread still copies the last one never finds the log copied whole, so the log would
  // never start over and grow to kWalBulkFrames. Once it holds kWalRestartFrames, the writer
  // waits for the checkpoint under way (which usually copies the last commit already) and
  // copies what it left, so this transaction writes the log from its start again.
  void beforeTransaction(sqlite3* db) {
    if (logFrames.load(std::memory_order_relaxed) < kWalRestartFrames) return;
    std::lock_guard pass(running);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    logFrames.store(0, std::memory_order_relaxed);
  }

  void run() {
    sqlite3* db = nullptr;
    // Reading the schema opens the log, which the checkpoint needs.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      Log::core.error("Cannot open a checkpoint connection to %{public}s: %{public}s", path,
                      sqlite3_errmsg(db));
      sqlite3_close_v2(db);
      std::lock_guard guard(mutex);
      failed = true;
      return;
    }
    int log = -1;
    for (;;) {
      bool checkpoint = false;
      bool writeBack = false;
      {
        std::unique_lock guard(mutex);
        wake.wait(guard, [&] { return stop || wanted || flush; });
        if (stop) break;
        checkpoint = std::exchange(wanted, false);
        writeBack = std::exchange(flush, false);
      }
      if (writeBack) {
        // Starts writing the log's new pages to the disk without waiting for them, so the sync
        // of the log before the next checkpoint (the last one on the store's close) finds little
        // left to write. It promises nothing; that sync still does.
        if (log < 0) log = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
        if (log >= 0) (void)::sync_file_range(log, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      if (!checkpoint) continue;
      // Never waits: a passive checkpoint copies what no reader still needs and returns.
      std::lock_guard pass(running);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (log >= 0) ::close(log);
    sqlite3_close_v2(db);
  }

  const std::string path;
  std::atomic<uint64_t> commits{0};  // see NorlStore::commitCount
  std::atomic<bool> bulk{false};     // the commit under way is a bulk transaction's
  std::atomic<int> logFrames{0};     // the log's frames after the last commit, 0 once copied
  std::atomic<int> lastFrames{0};    // the log's frames after the last commit, as SQLite gave them
  std::atomic<int> askedAt{0};       // the log's frames when a checkpoint was last asked
  std::atomic<int> flushedAt{0};     // the log's frames when its writing out was last asked
  std::mutex running;                // held for each checkpoint of either connection
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;  // all guarded by mutex
  bool flush = false;
  bool stop = false;
  bool failed = false;  // no connection: the writer checkpoints as it always did
  std::thread thread;
};

// ---- Locking and the read connections ----

void NorlStore::acquire() const {
  mutex_.lock();
  if (holdDepth_++ == 0) owner_.store(std::this_thread::get_id());
}

void NorlStore::release() const {
  if (--holdDepth_ == 0) owner_.store(std::thread::id());
  mutex_.unlock();
}

bool NorlStore::holdsLock() const {
  // Only this thread can have stored its own id, so the check needs no lock.
  return owner_.load() == std::this_thread::get_id();
}

NorlStore::ConnectionPtr NorlStore::checkout() const {
  {
    // A permit means a connection is idle or one more may be opened.
    readersFree_.acquire();
    std::lock_guard guard(poolMutex_);
    if (!idleReaders_.empty()) {
      ConnectionPtr c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return c;
    }
    ++readersOpen_;
  }
  ConnectionPtr c(new Connection{.db = nullptr, .busy = {&busyMillis_, {}}});
  const char* vfs = mappedReadVfs();
  if (sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs) ==
      SQLITE_OK) {
    sqlite3_busy_handler(c->db, &waitWhileBusy, &c->busy);
    // The pages one search read stay for the next, up to 32 MB (SQLite's default keeps 2 MB, so
    // a search of a large store read most of its pages again with a system call each). SQLite's
    // own mapping of the file is not used: a read connection drops it whenever another
    // connection has committed, so beside a sync every read faulted its pages in afresh, five
    // times slower. Searches take their pages from a mapping that stays (see MappedReads); the
    // limit given here only tells SQLite to ask for them.
    sqlite3_exec(c->db, "PRAGMA cache_size=-32768;", nullptr, nullptr, nullptr);
    if (vfs) sqlite3_exec(c->db, "PRAGMA mmap_size=1048576;", nullptr, nullptr, nullptr);
    keepPlans(c->db);
    sqlite3_exec(c->db, kTermsTable, nullptr, nullptr, nullptr);
    if (addRanking(c->db)) return c;
  }
  Log::core.error("Cannot open a read connection to %{public}s: %{public}s", path_,
                  sqlite3_errmsg(c->db));
  c.reset();
  {
    std::lock_guard guard(poolMutex_);
    --readersOpen_;
  }
  readersFree_.release();
  return nullptr;
}

void NorlStore::checkin(ConnectionPtr c) const {
  {
    std::lock_guard guard(poolMutex_);
    idleReaders_.push_back(std::move(c));
  }
  readersFree_.release();
}

struct NorlStore::ScopeState {
  const NorlStore* store = nullptr;
  int depth = 0;
  DecodeCache* cache = nullptr;
  ConnectionPtr
      connection;  // none for a database in memory, or when the scope began under the lock
  bool inTransaction = false;
};

NorlStore::ScopeState& NorlStore::threadScope() {
  thread_local ScopeState scope;
  return scope;
}

NorlStore::ReadScope NorlStore::readScope(DecodeCache* cache) const {
  ScopeState& s = threadScope();
  if (s.store == this) {
    ++s.depth;
    return ReadScope(this);
  }
  if (s.store) return ReadScope(nullptr);  // another store's scope is open on this thread
  s.store = this;
  s.depth = 1;
  s.cache = cache;
  if (pooled_ && !holdsLock()) {
    s.connection = checkout();
    if (s.connection) {
      Statement begin = statement(*s.connection, Sql::beginRead);
      s.inTransaction = begin.ok() && begin.step() == SQLITE_DONE;
    }
  }
  return ReadScope(this);
}

void NorlStore::endReadScope() const {
  ScopeState& s = threadScope();
  if (s.store != this || --s.depth > 0) return;
  if (s.connection) {
    if (s.inTransaction) {
      Statement end = statement(*s.connection, Sql::endRead);
      if (end.ok()) end.step();
    }
    checkin(std::move(s.connection));
  }
  s.store = nullptr;
  s.cache = nullptr;
  s.inTransaction = false;
}

DecodeCache* NorlStore::scopeCache() const {
  const ScopeState& s = threadScope();
  return s.store == this ? s.cache : nullptr;
}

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

// ---- Opening ----

NorlStore::NorlStore(std::string path, MainQueue& mainQueue, std::vector<SearchKind> searchKinds)
    : path_(std::move(path)),
      writer_(new Connection),
      notifier_(std::make_shared<store_detail::Notifier>(mainQueue)) {
  static_assert(std::size(kSql) == static_cast<size_t>(Sql::count));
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
    // SQLite gives the -wal and -shm companions the database file's permissions.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
  const char* const files = walWriteBufferVfs();
  const bool usesOwnFiles = files != nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &writer_->db, flags, files);
  db_ = writer_->db;
  if (opened != SQLITE_OK) throw StoreError::sqlite("open " + path_);
  writer_->busy.limitMillis = &busyMillis_;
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
  if (pooled_) {
    exec(
        ("PRAGMA journal_size_limit=" + std::to_string(Checkpointer::kWalFileBytes) + ";").c_str());
    checkpointer_ = std::make_unique<Checkpointer>(path_);
    sqlite3_wal_hook(db_, &Checkpointer::committed, checkpointer_.get());
  }
}

std::optional<uint64_t> NorlStore::commitCount() const {
  if (!checkpointer_) return std::nullopt;
  return checkpointer_->commits.load(std::memory_order_acquire);
}

NorlStore::~NorlStore() {
  searchCache_->halt();
  // Its connection goes before the writer's, whose close then ends the log.
  checkpointer_.reset();
  keepLogAtClose();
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

void NorlStore::keepSearchFiguresLoaded() {
  // A store in memory, or one whose reads share the write connection, has no second reader.
  if (!pooled_) return;
  SearchCache& cache = *searchCache_;
  std::lock_guard guard(cache.mutex);
  if (cache.keep.exchange(true)) return;
  for (const auto& [kind, entry] : searchKinds_) cache.kinds.emplace_back(kind, entry.number);
  // A read connection opened ahead of the first search, its cache holding the newest
  // conversations' pages, which a search without words reads first (the first such search read
  // them one system call a page).
  cache.warm = [this] {
    read([&](Connection& c) {
      Statement st = statement(c, Sql::newestRows);
      if (!st.ok()) return;
      st.text(1, Conversation::kind).integer(2, kWarmConversations).integer(3, 0);
      for (int rc = st.step(); rc == SQLITE_ROW && !searchCache_->stop.load(); rc = st.step()) {
      }
    });
  };
  cache.reload = true;
  cache.loader = std::thread([&cache, path = path_] { cache.run(path); });
}

void NorlStore::waitForSearchFigures() const {
  SearchCache& cache = *searchCache_;
  std::unique_lock guard(cache.mutex);
  if (!cache.keep.load()) return;
  cache.done.wait(guard, [&] { return cache.stop.load() || (!cache.reload && !cache.busy); });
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
  std::string out = std::to_string(searchTextVersion) + " icu " + icuText + " kinds";
  for (const auto& [kind, entry] : searchKinds_) out += " " + kind;
  return out;
}

std::string NorlStore::searchTextOf(std::string_view kind, std::string_view data) const {
  const auto it = searchKinds_.find(kind);
  if (it == searchKinds_.end()) return {};
  return it->second.text(data);
}

void NorlStore::writeSearchEntry(int64_t rowid, std::string_view kind, const std::string& text,
                                 bool remove) {
  const auto it = searchKinds_.find(kind);
  if (it == searchKinds_.end()) return;
  if (rowid < 0 || rowid >= kSearchKindStep)
    throw StoreError::sqlite("document rowid " + std::to_string(rowid) + " out of range");
  if (holdSearch_) {
    heldSearch_.push_back({rowid, std::string(kind), text, remove});
    return;
  }
  const int64_t indexRowid = it->second.number * kSearchKindStep + rowid;
  searchCache_->writing(db_, indexRowid);
  Statement st = statement(remove ? Sql::deleteSearchEntry : Sql::insertSearchEntry);
  if (st.ok()) st.integer(1, indexRowid).text(2, text);
  try {
    runOrThrow(st);
  } catch (...) {
    if (txDepth_ == 0) searchCache_->committed(db_);
    throw;
  }
  if (txDepth_ == 0) searchCache_->committed(db_);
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
      Owned owned =
          prepare("SELECT rowid, data, inbox, to_sort IS 1, to_draft IS 1 FROM docs WHERE "
                  "kind='conversation'");
      Statement rows(db_, owned.get());
      int rc = SQLITE_ROW;
      while ((rc = rows.step()) == SQLITE_ROW) {
        ++conversations;
        const ConversationLists lists = listsOfData(rows.column(1));
        const bool same = (rows.columnIsNull(2) ? !lists.inbox
                                                : lists.inbox && *lists.inbox == rows.column(2)) &&
                          (rows.columnInt(3) == 1) == lists.toSort &&
                          (rows.columnInt(4) == 1) == lists.toDraft;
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
    Log::core.info("Listed the %{public}s conversations of %{public}s in their rows (%{public}s "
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
  const std::optional<std::string> table =
      scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name='search'");
  const bool currentTable =
      table && *table == std::string("CREATE VIRTUAL TABLE search USING ") + SEARCH_TABLE;
  const std::string storedVersion =
      std::string("SELECT value FROM kv WHERE key='") + kSearchVersionKey + "'";
  if (currentTable && scalar(storedVersion.c_str()) == std::optional(version)) return;

  const int64_t documents = std::stoll(scalar("SELECT count(*) FROM docs").value_or("0"));
  if (documents > 0)
    Log::core.info("Rebuilding the search index of %{public}s (%{public}s): %{public}s documents",
                   path_, version, std::to_string(documents));
  auto held = lock();
  beginBatch();
  try {
    exec("DROP TABLE IF EXISTS search; CREATE VIRTUAL TABLE search USING " SEARCH_TABLE ";");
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
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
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

// ---- Documents ----


// A stored document keeps its rowid, and its search entry is rewritten only when the text
// changed (replacing an FTS5 entry costs as much as writing two); a sync pass that saves what is
// already stored writes next to nothing. Both texts come from stored bytes: the entry's old text
// from the old bytes, which is exactly what it was made from.
void NorlStore::saveRow(std::string_view kind, const Row& row, const MemoryTexts& texts,
                        size_t index) {
  std::optional<int64_t> rowid;
  bool sameDocument = false;
  std::string oldText;
  if (!texts.fresh || !texts.fresh(index)) {
    Statement st = statement(Sql::storedDoc);
    if (!st.ok()) throw StoreError::sqlite(st.error());
    st.optionalText(1, row.parent)
        .real(2, row.sort)
        .blob(3, row.data)
        .text(4, kind)
        .text(5, row.id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      rowid = st.columnInt(0);
      sameDocument = st.columnInt(1) == 1;
      if (!sameDocument) oldText = searchTextOf(kind, st.column(2));
    } else if (rc != SQLITE_DONE) {
      throw StoreError::sqlite(st.error());
    }
  }
  if (rowid && sameDocument) return;
  ConversationLists lists;
  if (kind == Conversation::kind)
    lists = texts.docs && texts.type == &typeTag<Conversation>
                ? listsOf(static_cast<const Conversation*>(texts.docs)[index])
                : listsOfData(row.data);
  auto bindLists = [&](Statement& st, int first) {
    if (lists.inbox) st.text(first, *lists.inbox);
    if (lists.toSort) st.integer(first + 1, 1);
    if (lists.toDraft) st.integer(first + 2, 1);
  };
  std::string text;
  if (const auto it = searchKinds_.find(kind); it != searchKinds_.end()) {
    // Decoding the bytes just encoded gives the document held, unless encoding replaced a
    // string's invalid UTF-8 (with U+FFFD, so bytes holding none are exact).
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (texts.text && it->second.type && it->second.type == texts.type &&
        row.data.find(kReplacement) == std::string::npos)
      text = texts.text(index);
    else
      text = it->second.text(row.data);
  }
  if (rowid) {
    Statement st = statement(Sql::updateDoc);
    if (st.ok()) {
      st.optionalText(1, row.parent).real(2, row.sort).blob(3, row.data).integer(7, *rowid);
      bindLists(st, 4);
    }
    runOrThrow(st);
    docRowWritten(kind, *rowid);
    if (text == oldText) return;
    if (!oldText.empty()) writeSearchEntry(*rowid, kind, oldText, true);
  } else {
    Statement st = statement(Sql::insertDoc);
    if (st.ok()) {
      st.text(1, kind)
          .text(2, row.id)
          .optionalText(3, row.parent)
          .real(4, row.sort)
          .blob(5, row.data);
      bindLists(st, 6);
    }
    runOrThrow(st);
    rowid = sqlite3_last_insert_rowid(db_);
    docRowWritten(kind, *rowid);
  }
  if (!text.empty()) writeSearchEntry(*rowid, kind, text, false);
}

void NorlStore::dropAllSearchEntries() {
  if (holdSearch_) {
    HeldSearchWrite erase;
    erase.all = true;
    heldSearch_.push_back(std::move(erase));
    return;
  }
  searchCache_->erasing();
  exec("INSERT INTO search(search) VALUES ('delete-all');");
  // The emptied index starts its records afresh, so they could come to read as an earlier
  // state's.
  searchCache_->clear();
}

// The terms FTS5 holds in memory are written out as a segment whenever they pass its hash size
// (1 MB unless set), and at every commit. With two prefix indexes a bulk commit of a few hundred
// threads passed 1 MB several times, and the small segments were merged again and again; with
// one segment a commit the index took a sixth to a third less time. The size is the index's own
// setting, kept in its configuration: it changes no entry, only where segments end, and a
// transaction that holds less is written as before.
namespace {

void sizeSearchHash(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool sized = false;
  if (sqlite3_prepare_v2(db, "SELECT v FROM search_config WHERE k='hashsize'", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    sized = sqlite3_column_int64(st, 0) == kSearchHashBytes;
  sqlite3_finalize(st);
  if (sized) return;
  const std::string set = "INSERT INTO search(search, rank) VALUES ('hashsize', " +
                          std::to_string(kSearchHashBytes) + ");";
  char* message = nullptr;
  if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown";
    sqlite3_free(message);
    throw StoreError::sqlite(text);
  }
}

}  // namespace

// Replayed so that the index ends as if each had been written at once: an erase of every entry
// where it was made, and between erases the entries in the order of their index rowids, the
// writes to one rowid in the order they were made (each taken-out entry carries the text it was
// made from). FTS5 writes out the terms it holds in memory whenever an entry's rowid is below the
// one before it, so replaying a bulk ingest as made (each thread's conversation, then its
// messages, whose kind lies above) wrote a small segment per thread, which its merges then read
// and wrote again and again. Entries of different rowids do not depend on each other.
void NorlStore::writeHeldSearchEntries() {
  const bool held = std::exchange(holdSearch_, false);
  try {
    if (!heldSearch_.empty()) sizeSearchHash(db_);
    std::vector<int64_t> indexRowids(heldSearch_.size());
    for (size_t i = 0; i < heldSearch_.size(); ++i)
      if (const auto it = searchKinds_.find(heldSearch_[i].kind); it != searchKinds_.end())
        indexRowids[i] = it->second.number * kSearchKindStep + heldSearch_[i].rowid;
    std::vector<size_t> order(heldSearch_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t from = 0; from < order.size();) {
      size_t to = from;
      while (to < order.size() && !heldSearch_[to].all) ++to;
      std::stable_sort(order.begin() + static_cast<ptrdiff_t>(from),
                       order.begin() + static_cast<ptrdiff_t>(to),
                       [&](size_t a, size_t b) { return indexRowids[a] < indexRowids[b]; });
      for (size_t i = from; i < to; ++i) {
        const HeldSearchWrite& w = heldSearch_[order[i]];
        writeSearchEntry(w.rowid, w.kind, w.text, w.remove);
      }
      if (to < order.size()) {
        dropAllSearchEntries();
        ++to;
      }
      from = to;
    }
  } catch (...) {
    holdSearch_ = held;
    throw;
  }
  holdSearch_ = held;
  forgetHeldSearchEntries(0);
}

void NorlStore::forgetHeldSearchEntries(size_t from) {
  if (from < heldSearch_.size()) heldSearch_.resize(from);
}

void NorlStore::beginBatch() {
  // Inside an open transaction a batch is a savepoint, so it stays all-or-nothing by itself.
  const bool made = txDepth_ == 0 || coveredFrom_ == 0 || txDepth_ < coveredFrom_;
  if (txDepth_ == 0 && checkpointer_) checkpointer_->beforeTransaction(db_);
  if (made) {
    Statement begin = statement(txDepth_ == 0 ? Sql::begin : Sql::savepoint);
    runOrThrow(begin);
  }
  if (txDepth_ > 0) {
    savepointMarks_.push_back(heldSearch_.size());
    afterCommitMarks_.push_back(afterCommit_.size());
    savepointsMade_.push_back(made);
  }
  ++txDepth_;
}

void NorlStore::commitBatch() {
  // A bulk commit leaves the log to the checkpointer for longer (see Checkpointer).
  const bool bulk = txDepth_ == 1 && holdSearch_ && checkpointer_;
  if (txDepth_ == 1) writeHeldSearchEntries();
  std::optional<SearchCache::DocsCommit> docs;
  if (txDepth_ == 1 && docsWritten_) {
    // The state of the searchable documents changes with this commit (see kDocsStateKey).
    docs.emplace();
    Statement get = statement(Sql::getValue);
    if (get.ok()) get.text(1, kDocsStateKey);
    const int rc = get.ok() ? get.step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW && !get.columnIsNull(0))
      docs->before = std::string(get.column(0));
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      throw StoreError::sqlite(get.error());
    get.reset();
    thread_local std::mt19937_64 random{std::random_device{}()};
    char state[17];
    std::snprintf(state, sizeof state, "%016llx", static_cast<unsigned long long>(random()));
    docs->after = state;
    Statement set = statement(Sql::setValue);
    if (set.ok()) set.text(1, kDocsStateKey).text(2, docs->after);
    runOrThrow(set);
    docs->rows = std::move(docRowsWritten_);
    docs->erased = docsErased_;
  }
  Statement commit = statement(txDepth_ == 1 ? Sql::commit : Sql::release);
  if (bulk) checkpointer_->bulk.store(true, std::memory_order_relaxed);
  try {
    if (txDepth_ == 1 || savepointsMade_.back()) runOrThrow(commit);
  } catch (...) {
    if (bulk) checkpointer_->bulk.store(false, std::memory_order_relaxed);
    throw;
  }
  if (bulk) checkpointer_->bulk.store(false, std::memory_order_relaxed);
  if (txDepth_ > 1) {
    savepointMarks_.pop_back();
    afterCommitMarks_.pop_back();
    savepointsMade_.pop_back();
  }
  if (--txDepth_ == 0) {
    holdSearch_ = false;
    searchCache_->committed(db_);
    docRowsWritten_.clear();
    docsWritten_ = false;
    docsErased_ = false;
    if (docs) searchCache_->docsCommitted(std::move(*docs));
    flushPendingKinds();
    runAfterCommit();
  }
}

void NorlStore::rollbackBatch() noexcept {
  // A failed rollback changes nothing for the caller, who gets the original error.
  if (txDepth_ == 1) {
    Statement rollback = statement(Sql::rollback);
    if (rollback.ok()) rollback.step();
    pendingKinds_.clear();
    forgetHeldSearchEntries(0);
    searchCache_->rolledBack();
    docRowsWritten_.clear();
    docsWritten_ = false;
    docsErased_ = false;
    savepointMarks_.clear();
    afterCommit_.clear();
    afterCommitMarks_.clear();
    savepointsMade_.clear();
    holdSearch_ = false;
  } else {
    // A covered transaction's writes are undone by the savepoint that covers it, whose
    // transaction the error ends next.
    if (savepointsMade_.empty() || savepointsMade_.back()) {
      Statement back = statement(Sql::rollbackTo);
      if (back.ok()) back.step();
      Statement release = statement(Sql::release);
      if (release.ok()) release.step();
    }
    if (!savepointsMade_.empty()) savepointsMade_.pop_back();
    if (!savepointMarks_.empty()) {
      forgetHeldSearchEntries(savepointMarks_.back());
      savepointMarks_.pop_back();
    }
    if (!afterCommitMarks_.empty()) {
      afterCommit_.resize(afterCommitMarks_.back());
      afterCommitMarks_.pop_back();
    }
  }
  --txDepth_;
}

void NorlStore::docRowWritten(std::string_view kind, int64_t rowid) {
  if (searchKinds_.find(kind) == searchKinds_.end()) return;
  docsWritten_ = true;
  docRowsWritten_.push_back(rowid);
}

void NorlStore::afterCommit(std::function<void()> fn) {
  auto held = lock();
  afterCommit_.push_back(std::move(fn));
  if (txDepth_ == 0) runAfterCommit();
}

void NorlStore::runAfterCommit() {
  auto work = std::move(afterCommit_);
  afterCommit_.clear();
  for (auto& fn : work) {
    try {
      fn();
    } catch (const std::exception& e) {
      Log::core.error("Work after a commit failed: %{public}s", e.what());
    } catch (...) {
      Log::core.error("Work after a commit failed: %{public}s", "unknown error");
    }
  }
}

void NorlStore::flushPendingKinds() {
  auto kinds = std::move(pendingKinds_);
  pendingKinds_.clear();
  for (const auto& kind : kinds) store_detail::Notifier::mark(notifier_, kind);
}

void NorlStore::saveRows(std::string_view kind, const std::vector<Row>& rows) {
  saveRows(kind, rows, MemoryTexts{});
}

void NorlStore::saveRows(std::string_view kind, const std::vector<Row>& rows,
                         const MemoryTexts& texts) {
  if (rows.empty()) return;
  auto held = lock();
  beginBatch();
  try {
    for (size_t i = 0; i < rows.size(); ++i) saveRow(kind, rows[i], texts, i);
    commitBatch();
  } catch (...) {
    rollbackBatch();
    throw;
  }
  changed(kind);
}

void NorlStore::removeDocument(std::string_view kind, std::string_view id) {
  auto held = lock();
  beginBatch();
  // One transaction, so a document never loses its search entry without going itself.
  try {
    std::optional<int64_t> rowid;
    std::string text;
    {
      Statement st = statement(Sql::docRowid);
      if (!st.ok()) throw StoreError::sqlite(st.error());
      st.text(1, kind).text(2, id);
      const int rc = st.step();
      if (rc == SQLITE_ROW) {
        rowid = st.columnInt(0);
        text = searchTextOf(kind, st.column(1));
      } else if (rc != SQLITE_DONE) {
        throw StoreError::sqlite(st.error());
      }
    }
    {
      Statement st = statement(Sql::deleteDoc);
      if (st.ok()) st.text(1, kind).text(2, id);
      runOrThrow(st);
    }
    if (rowid) docRowWritten(kind, *rowid);
    if (rowid && !text.empty()) writeSearchEntry(*rowid, kind, text, true);
    commitBatch();
  } catch (...) {
    rollbackBatch();
    throw;
  }
  changed(kind);
}

std::optional<std::string> NorlStore::documentData(std::string_view kind,
                                                   std::string_view id) const {
  return read([&](Connection& c) -> std::optional<std::string> {
    Statement st = statement(c, Sql::getDoc);
    if (!st.ok()) return std::nullopt;
    st.text(1, kind).text(2, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    const std::string_view v = st.column(0);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  });
}

std::vector<std::string> NorlStore::documentData(std::string_view kind,
                                                 const std::vector<std::string>& ids) const {
  return read([&](Connection& c) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    // One read transaction, so the documents come from one committed state.
    Statement begin = statement(c, Sql::beginRead);
    const bool inTransaction = begin.ok() && begin.step() == SQLITE_DONE;
    {
      Statement st = statement(c, Sql::getDoc);
      if (st.ok())
        for (const auto& id : ids) {
          st.text(1, kind).text(2, id);
          if (st.step() == SQLITE_ROW)
            if (const std::string_view v = st.column(0); !v.empty()) out.emplace_back(v);
          st.reset();
        }
    }
    if (inTransaction) {
      Statement end = statement(c, Sql::endRead);
      if (end.ok()) end.step();
    }
    return out;
  });
}

void NorlStore::eachNewestData(std::string_view kind, int64_t limit,
                               const std::function<bool(std::string_view data)>& each) const {
  read([&](Connection& c) {
    Statement st = statement(c, Sql::allDescLimit);
    if (!st.ok()) return;
    st.text(1, kind).integer(2, limit).integer(3, 0);
    while (st.step() == SQLITE_ROW)
      if (!each(st.column(0))) return;
  });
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

void NorlStore::eachNewestDataWhere(std::string_view kind, int64_t limit, RowPart part,
                                    const std::function<bool(std::string_view part)>& wanted,
                                    const std::function<bool(std::string_view data)>& each) const {
  if (limit <= 0) return;
  read([&](Connection& c) {
    // One read transaction, so the kept parts and the rows read are of one committed state.
    const ReadTransaction transaction(c);
    using Parts = LookupMemo::NewestParts;
    Parts* kept = nullptr;
    if (Statement snapshot = statement(c, Sql::beginSnapshot);
        snapshot.ok() && snapshot.step() == SQLITE_ROW) {
      snapshot.reset();
      // Outside a transaction each statement would read a state of its own.
      if (sqlite3_get_autocommit(c.db) == 0 && c.memo.serves(c.db)) {
        kept = &c.memo.newest;
        if (kept->kind != kind || kept->part != part) {
          kept->clear();
          kept->kind = kind;
          kept->part = part;
        }
      }
    }
    const auto want = static_cast<size_t>(limit);
    size_t at = 0;  // rows looked at
    if (kept) {
      Statement byRowid = statement(c, Sql::dataOfRowid);
      if (!byRowid.ok()) return;
      for (; at < kept->rows.size() && at < want; ++at) {
        const Parts::Row& r = kept->rows[at];
        if (!wanted(kept->partOf(r))) continue;
        byRowid.integer(1, r.rowid);
        // Always found: the parts are of this very state.
        const bool more = byRowid.step() != SQLITE_ROW || each(byRowid.column(0));
        byRowid.reset();
        if (!more) return;
      }
      if (at == want || (kept->complete && at == kept->rows.size())) return;
    }
    Statement st = statement(c, Sql::newestRows);
    if (!st.ok()) return;
    st.text(1, kind)
        .integer(2, limit - static_cast<int64_t>(at))
        .integer(3, static_cast<int64_t>(at));
    int rc = SQLITE_ROW;
    for (; at < want && (rc = st.step()) == SQLITE_ROW; ++at) {
      const std::string_view data = st.column(1);
      const std::string_view p = part(data);
      if (kept && kept->rows.size() == at) kept->add(st.columnInt(0), p);
      if (wanted(p) && !each(data)) return;
    }
    if (kept && rc == SQLITE_DONE && at < want && kept->rows.size() == at) kept->complete = true;
  });
}

std::vector<std::string> NorlStore::allData(std::string_view kind, bool descending,
                                            std::optional<int64_t> limit, int64_t offset) const {
  if (offset > 0 && !limit) limit = -1;  // SQLite's "no limit"
  return read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, limit ? (descending ? Sql::allDescLimit : Sql::allAscLimit)
                                      : (descending ? Sql::allDesc : Sql::allAsc));
    if (!st.ok()) return {};
    st.text(1, kind);
    if (limit) st.integer(2, *limit).integer(3, offset);
    return st.rows();
  });
}

std::vector<std::optional<double>> NorlStore::sortKeys(std::string_view kind,
                                                       const std::vector<std::string>& ids,
                                                       std::stop_token stop) const {
  return read([&](Connection& c) {
    std::vector<std::optional<double>> out(ids.size());
    // One read transaction, so the keys come from one committed state.
    const ReadTransaction transaction(c);
    Statement st = statement(c, Sql::sortOf);
    if (!st.ok()) return out;
    // The first is read in any case: the memo can only be asked once the read has begun.
    bool memo = false;
    for (size_t i = 0; i < ids.size() && !stop.stop_requested(); ++i) {
      std::string key;
      if (memo) {
        key = LookupMemo::sortKey(kind, ids[i]);
        if (const auto it = c.memo.sorts.find(key); it != c.memo.sorts.end()) {
          out[i] = it->second.sort;
          continue;
        }
      }
      st.text(1, kind).text(2, ids[i]);
      int64_t row = 0;
      if (st.step() == SQLITE_ROW) {
        out[i] = st.columnReal(0);
        row = st.columnInt(1);
      }
      st.reset();
      if (i == 0 && c.memo.serves(c.db)) {
        memo = true;
        key = LookupMemo::sortKey(kind, ids[i]);
      }
      if (memo && out[i]) {
        if (c.memo.sorts.size() >= LookupMemo::kMostFacts) c.memo.sorts.clear();
        c.memo.sorts.emplace(std::move(key), LookupMemo::SortOfId{*out[i], row});
      }
    }
    return out;
  });
}

std::vector<std::string> NorlStore::parentIds(std::string_view kind,
                                              const std::vector<std::string>& ids) const {
  return read([&](Connection& c) {
    std::vector<std::string> out;
    Statement st = statement(c, Sql::parentOf);
    if (!st.ok()) return out;
    for (const auto& id : ids) {
      st.text(1, kind).text(2, id);
      if (st.step() == SQLITE_ROW && !st.columnIsNull(0)) out.emplace_back(st.column(0));
      st.reset();
    }
    return out;
  });
}

void NorlStore::eachDocumentData(
    std::string_view kind, const std::vector<std::string>& ids,
    const std::function<void(size_t index, std::string_view data)>& each) const {
  read([&](Connection& c) {
    Statement st = statement(c, Sql::getDoc);
    if (!st.ok()) throw StoreError::sqlite(st.error());
    for (size_t i = 0; i < ids.size(); ++i) {
      st.text(1, kind).text(2, ids[i]);
      const int rc = st.step();
      if (rc == SQLITE_ROW) {
        if (const std::string_view v = st.column(0); !v.empty()) each(i, v);
      } else if (rc != SQLITE_DONE) {
        throw StoreError::sqlite(st.error());
      }
      st.reset();
    }
  });
}

std::vector<std::string> NorlStore::childrenData(std::string_view kind, std::string_view parentId,
                                                 bool descending) const {
  return read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, descending ? Sql::childrenDesc : Sql::childrenAsc);
    if (!st.ok()) return {};
    st.text(1, kind).text(2, parentId);
    return st.rows();
  });
}

std::vector<std::string> NorlStore::rangeData(std::string_view kind, double from, double to) const {
  return read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, Sql::range);
    if (!st.ok()) return {};
    st.text(1, kind).real(2, from).real(3, to);
    return st.rows();
  });
}

std::vector<Conversation> NorlStore::inboxConversations(ConversationState state, int64_t limit,
                                                        int64_t offset) const {
  std::vector<std::string> data = read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, Sql::turnPage);
    if (!st.ok()) return {};
    st.text(1, enumText(state)).integer(2, limit).integer(3, offset);
    return st.rows();
  });
  return decodeAll<Conversation>(data);
}

namespace {

// Interrupts a statement once it has run past its deadline or its share of steps, or its caller
// asked it to stop.
struct SearchWatch {
  static constexpr int kStepsPerCheck = 1000;
  std::chrono::steady_clock::time_point deadline;
  uint64_t stepsLeft;  // 0: unbounded
  std::stop_token stop;
  bool stopped = false;

  static int check(void* self) {
    auto& w = *static_cast<SearchWatch*>(self);
    if (w.stop.stop_requested()) return 1;
    if (w.stepsLeft != 0) {
      if (w.stepsLeft <= kStepsPerCheck) return w.stopped = true;
      w.stepsLeft -= kStepsPerCheck;
    }
    if (std::chrono::steady_clock::now() >= w.deadline) return w.stopped = true;
    return 0;
  }
};

}  // namespace

void NorlStore::setBusyWait(std::chrono::milliseconds wait) {
  busyMillis_ = wait.count();
}

void NorlStore::releaseMemory() {
  dropCachedPages();
  {
    // The searches' scratch arrays grow with the largest rowid searched.
    std::lock_guard guard(listScratchMutex);
    idleListScratch.clear();
  }
  // The pages went back to the allocator, which keeps them unless asked.
  returnFreeMemory();
}

void NorlStore::dropCachedPages() {
  {
    auto held = lock();
    sqlite3_db_release_memory(db_);
  }
  dropCachedReadPages();
}

void NorlStore::limitWriteCache(size_t kibibytes) {
  const std::string sql =
      "PRAGMA cache_size=-" + std::to_string(kibibytes > 0 ? kibibytes : kWriteCacheKiB) + ";";
  auto held = lock();
  sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

void NorlStore::dropCachedReadPages() {
  std::lock_guard guard(poolMutex_);
  for (const auto& c : idleReaders_) {
    sqlite3_db_release_memory(c->db);
    c->memo.forget();
  }
}

void NorlStore::setSearchBudget(SearchBudget budget) {
  searchMillis_ = budget.time.count();
  searchSteps_ = budget.steps;
}

std::vector<Conversation> NorlStore::conversationsBy(Sql sql) const {
  std::vector<std::string> data = read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, sql);
    if (!st.ok()) return {};
    return st.rows();
  });
  return decodeAll<Conversation>(data);
}

std::vector<std::string> NorlStore::unfinishedData(std::string_view kind) const {
  return read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, Sql::unfinishedOfKind);
    if (!st.ok()) return {};
    st.text(1, kind);
    return st.rows();
  });
}

std::vector<Conversation> NorlStore::unsortedConversations() const {
  return conversationsBy(Sql::unsorted);
}

std::vector<Conversation> NorlStore::draftableConversations() const {
  return conversationsBy(Sql::draftable);
}

std::vector<std::string> NorlStore::searchIds(std::string_view kind, std::string_view query,
                                              int64_t limit, std::stop_token stop) const {
  std::vector<std::string> ids;
  for (SearchHit& hit : searchHits(kind, query, limit, std::move(stop)))
    ids.push_back(std::move(hit.id));
  return ids;
}

std::vector<NorlStore::SearchHit> NorlStore::searchHits(std::string_view kind,
                                                        std::string_view query, int64_t limit,
                                                        std::stop_token stop) const {
  return std::move(searchHitsByKind({kind}, query, limit, std::move(stop)).front());
}

std::vector<std::vector<NorlStore::SearchHit>> NorlStore::searchHitsByKind(
    const std::vector<std::string_view>& kinds, std::string_view query, int64_t limit,
    std::stop_token stop) const {
  return searchHitsOf(kinds, query, limit, std::move(stop), true);
}

std::vector<std::vector<int64_t>> NorlStore::searchRowsByKind(
    const std::vector<std::string_view>& kinds, std::string_view query, int64_t limit,
    std::stop_token stop) const {
  std::vector<std::vector<int64_t>> out;
  for (const std::vector<SearchHit>& hits :
       searchHitsOf(kinds, query, limit, std::move(stop), false)) {
    out.emplace_back();
    out.back().reserve(hits.size());
    for (const SearchHit& hit : hits) out.back().push_back(hit.row);
  }
  return out;
}

namespace {

// The facts kept of rows (see SearchCache::RowFacts) where they are of the state the connection
// reads: its own read transaction must be open, on a connection that cannot write (a write
// transaction's own rows are forgotten only when it commits).
template <class Cache, class Statement>
bool factsServe(sqlite3* db, Cache& cache, Statement&& stateRead) {
  // None kept: being read, or asked for already.
  if (!cache.facts.state || sqlite3_db_readonly(db, "main") != 1 || !stateRead.ok()) return false;
  stateRead.text(1, kDocsStateKey);
  const int rc = stateRead.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  const std::string now = rc == SQLITE_ROW && !stateRead.columnIsNull(0)
                              ? std::string(stateRead.column(0))
                              : std::string();
  if (cache.facts.state == now) return true;
  cache.askFacts();
  return false;
}

}  // namespace

std::vector<std::optional<double>> NorlStore::sortKeysOfRows(std::string_view kind,
                                                             const std::vector<int64_t>& rows,
                                                             std::stop_token stop) const {
  std::vector<std::optional<double>> out(rows.size());
  const auto entry = searchKinds_.find(kind);
  const int64_t number = entry == searchKinds_.end() ? 0 : entry->second.number;
  read([&](Connection& c) {
    // One read transaction, so the keys come from one committed state.
    const ReadTransaction transaction(c);
    std::vector<size_t> unknown;
    {
      SearchCache& cache = *searchCache_;
      std::lock_guard guard(cache.mutex);
      const bool kept = number > 0 && factsServe(c.db, cache, statement(c, Sql::getValue));
      for (size_t i = 0; i < rows.size(); ++i) {
        const uint8_t known = kept ? cache.facts.kindOf(rows[i]) : 0;
        if (known == number)
          out[i] = cache.facts.sort[static_cast<size_t>(rows[i])];
        else if (known == 0)
          unknown.push_back(i);
      }
    }
    if (unknown.empty()) return;
    Statement st = statement(c, Sql::hitOfRowid);
    if (!st.ok()) return;
    const bool memo = c.memo.serves(c.db);
    for (const size_t i : unknown) {
      if (stop.stop_requested()) return;
      if (memo)
        if (const auto it = c.memo.hits.find(rows[i]); it != c.memo.hits.end()) {
          out[i] = it->second.sort;
          continue;
        }
      st.integer(1, rows[i]);
      if (st.step() == SQLITE_ROW && !st.columnIsNull(0)) {
        out[i] = st.columnReal(2);
        if (memo) {
          if (c.memo.hits.size() >= LookupMemo::kMostFacts) c.memo.hits.clear();
          c.memo.hits.emplace(
              rows[i], SearchHit{std::string(st.column(0)),
                                 st.columnIsNull(1) ? std::nullopt
                                                    : std::optional<std::string>(st.column(1)),
                                 st.columnReal(2), rows[i]});
        }
      }
      st.reset();
    }
  });
  return out;
}

std::vector<std::optional<NorlStore::RowSort>> NorlStore::parentsOfRows(
    std::string_view parentKind, const std::vector<int64_t>& rows, std::stop_token stop) const {
  std::vector<std::optional<RowSort>> out(rows.size());
  const auto entry = searchKinds_.find(parentKind);
  const int64_t number = entry == searchKinds_.end() ? 0 : entry->second.number;
  read([&](Connection& c) {
    const ReadTransaction transaction(c);
    std::vector<size_t> unknown;
    {
      using Facts = SearchCache::RowFacts;
      SearchCache& cache = *searchCache_;
      std::lock_guard guard(cache.mutex);
      const bool kept = number > 0 && factsServe(c.db, cache, statement(c, Sql::getValue));
      const Facts& f = cache.facts;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (!kept || f.kindOf(rows[i]) == 0) {
          unknown.push_back(i);
          continue;
        }
        const uint32_t parent = f.parent[static_cast<size_t>(rows[i])];
        if (parent == Facts::kNoParent) continue;
        const uint8_t parentKindHere =
            parent == Facts::kUnresolved || parent == Facts::kAmbiguous ? 0 : f.kindOf(parent);
        if (parentKindHere == number)
          out[i] = RowSort{parent, f.sort[parent]};
        else if (parentKindHere == 0)
          unknown.push_back(i);
        // Else the only document of the parent's id among the searchable kinds is of another kind.
      }
    }
    if (unknown.empty()) return;
    const bool memo = c.memo.serves(c.db);
    Statement hitOf = statement(c, Sql::hitOfRowid);
    Statement sortOf = statement(c, Sql::sortOf);
    if (!hitOf.ok() || !sortOf.ok()) return;
    for (const size_t i : unknown) {
      if (stop.stop_requested()) return;
      std::optional<std::string> parent;
      if (const auto it = memo ? c.memo.hits.find(rows[i]) : c.memo.hits.end();
          it != c.memo.hits.end()) {
        parent = it->second.parent;
      } else {
        hitOf.integer(1, rows[i]);
        if (hitOf.step() == SQLITE_ROW && !hitOf.columnIsNull(0)) {
          if (!hitOf.columnIsNull(1)) parent = std::string(hitOf.column(1));
          if (memo) {
            if (c.memo.hits.size() >= LookupMemo::kMostFacts) c.memo.hits.clear();
            c.memo.hits.emplace(rows[i], SearchHit{std::string(hitOf.column(0)), parent,
                                                   hitOf.columnReal(2), rows[i]});
          }
        }
        hitOf.reset();
      }
      if (!parent) continue;
      std::string key;
      if (memo) {
        key = LookupMemo::sortKey(parentKind, *parent);
        if (const auto it = c.memo.sorts.find(key); it != c.memo.sorts.end()) {
          out[i] = RowSort{it->second.row, it->second.sort};
          continue;
        }
      }
      sortOf.text(1, parentKind).text(2, *parent);
      if (sortOf.step() == SQLITE_ROW) {
        out[i] = RowSort{sortOf.columnInt(1), sortOf.columnReal(0)};
        if (memo) {
          if (c.memo.sorts.size() >= LookupMemo::kMostFacts) c.memo.sorts.clear();
          c.memo.sorts.emplace(std::move(key), LookupMemo::SortOfId{out[i]->sort, out[i]->row});
        }
      }
      sortOf.reset();
    }
  });
  return out;
}

std::vector<std::string> NorlStore::documentDataOfRows(std::string_view kind,
                                                       const std::vector<int64_t>& rows) const {
  return read([&](Connection& c) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    const ReadTransaction transaction(c);
    Statement st = statement(c, Sql::dataOfRowOfKind);
    if (st.ok())
      for (const int64_t row : rows) {
        st.integer(1, row).text(2, kind);
        if (st.step() == SQLITE_ROW)
          if (const std::string_view v = st.column(0); !v.empty()) out.emplace_back(v);
        st.reset();
      }
    return out;
  });
}

namespace {

// The text length in tokens of each match (rowids falling), as the index's size table holds it;
// false when a match has no readable size. Matches that lie close together are read in one pass
// over their stretch of the table, which costs a small fraction of looking each one up.
template <class Sizes, class SizeOf>
bool readLengths(const std::vector<int64_t>& rowids, std::vector<double>& lengths, Sizes&& between,
                 SizeOf&& sizeOf) {
  constexpr uint64_t kScanPerMatch = 16;  // entries a pass may cross per match it finds
  lengths.assign(rowids.size(), 0.0);
  if (rowids.empty()) return true;
  const auto span = static_cast<uint64_t>(rowids.front() - rowids.back()) + 1;
  size_t j = 0;
  if (span <= kScanPerMatch * rowids.size()) {
    between(rowids.back(), rowids.front(), [&](int64_t id, std::string_view bytes) {
      if (id > rowids[j]) return true;
      if (id < rowids[j]) return false;
      const std::optional<int64_t> n = tokenCount(bytes);
      if (!n) return false;
      lengths[j] = static_cast<double>(*n);
      return ++j < rowids.size();
    });
    return j == rowids.size();
  }
  for (; j < rowids.size(); ++j) {
    const std::optional<int64_t> n = sizeOf(rowids[j]);
    if (!n) return false;
    lengths[j] = static_cast<double>(*n);
  }
  return true;
}

}  // namespace

std::vector<std::vector<NorlStore::SearchHit>> NorlStore::searchHitsOf(
    const std::vector<std::string_view>& kinds, std::string_view query, int64_t limit,
    std::stop_token stop, bool lookUp) const {
  std::vector<std::vector<SearchHit>> out(kinds.size());
  const std::vector<std::string> words = queryWords(query);
  if (words.empty() || limit <= 0 || stop.stop_requested()) return out;
  // The words' prefix phrases: what the search means, and what the weight of a lone word that
  // decides a near tie is read for.
  const std::string match = matchExpression(words);
  SearchWatch watch{std::chrono::steady_clock::now() + std::chrono::milliseconds(searchMillis_),
                    searchSteps_, std::move(stop)};
  const bool single = words.size() == 1;
  // The weights are the whole index's, the same for every kind: counted once for all of them.
  MatchCollector collector;
  collector.leaveOutIdf = single;
  // What the kinds' searches ask the index (see searchPlan).
  std::string expression = match;
  // The state of the index the search sees, when the cache may serve it (see SearchCache).
  std::optional<std::string> indexState;
  SearchCache& cache = *searchCache_;

  // The text lengths of matches (rowids falling) that earlier searches of this state of the
  // index read, and the indexes into rowids of those still to read.
  auto knownLengths = [&](int64_t first, const std::vector<int64_t>& rowids,
                          std::vector<double>& lengths, std::vector<size_t>& unknown) {
    lengths.assign(rowids.size(), 0.0);
    unknown.clear();
    std::unique_lock guard(cache.mutex, std::defer_lock);
    const std::vector<uint16_t>* known = nullptr;
    if (indexState) {
      guard.lock();
      const auto number = static_cast<size_t>(first / kSearchKindStep);
      if (cache.state == *indexState && number < cache.lengths.size())
        known = &cache.lengths[number];
    }
    for (size_t i = 0; i < rowids.size(); ++i) {
      const int64_t at = rowids[i] - first;
      if (known && at >= 0 && at < static_cast<int64_t>(known->size()) &&
          (*known)[static_cast<size_t>(at)] != SearchCache::kUnknown)
        lengths[i] = (*known)[static_cast<size_t>(at)];
      else
        unknown.push_back(i);
    }
  };
  auto keepLengths = [&](int64_t first, const std::vector<int64_t>& rowids,
                         const std::vector<double>& lengths, const std::vector<size_t>& read) {
    if (!indexState || read.empty()) return;
    std::lock_guard guard(cache.mutex);
    if (cache.state != *indexState) return;
    const auto number = static_cast<size_t>(first / kSearchKindStep);
    if (number >= cache.lengths.size()) cache.lengths.resize(number + 1);
    std::vector<uint16_t>& known = cache.lengths[number];
    for (const size_t i : read) {
      const int64_t at = rowids[i] - first;
      if (at < 0 || at >= SearchCache::kMostRowid || !(lengths[i] < SearchCache::kUnknown))
        continue;
      if (at >= static_cast<int64_t>(known.size()))
        known.resize(std::max(static_cast<size_t>(at) + 1, known.size() + known.size() / 2),
                     SearchCache::kUnknown);
      known[static_cast<size_t>(at)] = static_cast<uint16_t>(lengths[i]);
    }
  };

  // The words' entries when they were read from the index's pages (see readWordLists); a read
  // stopped there leaves every kind without results.
  std::optional<HeldListScratch> scratch;
  bool direct = false;
  bool directStopped = false;
  // A single word's newest matches of each kind read from the pages (see readNewestOfWord): by
  // kind number, rowids falling with the word's occurrences.
  std::map<int64_t, std::vector<std::pair<int64_t, uint32_t>>> newestOfWord;

  auto searchKind = [&](Connection& c, int64_t first) -> std::vector<SearchHit> {
    collector.rowids.clear();
    collector.frequencies.clear();
    bool complete = false;
    const int64_t number = first / kSearchKindStep;
    if (directStopped) return {};
    if (direct && single) {
      if (const auto it = newestOfWord.find(number); it != newestOfWord.end())
        for (const auto& [rowid, occurrences] : it->second) {
          collector.rowids.push_back(rowid);
          collector.frequencies.push_back(occurrences);
        }
      complete = true;
    } else if (direct && number <= 255) {
      std::vector<uint32_t> matches;
      newestMatches(*scratch->scratch, collector.words, static_cast<uint8_t>(number),
                    static_cast<size_t>(searchRankedMatches) + 1, matches, collector.frequencies);
      for (const uint32_t at : matches) collector.rowids.push_back(first + at);
      complete = true;
    } else {
      // Documents get rising rowids, so the walk from the highest keeps the newest matches; one
      // more than are ranked tells whether there were more.
      Statement st = statement(c, Sql::searchMatches);
      if (st.ok()) {
        st.text(1, expression)
            .integer(2, first)
            .integer(3, first + kSearchKindStep - 1)
            .integer(4, searchRankedMatches + 1)
            .pointer(5, &collector, MatchCollector::kType);
        int rc = SQLITE_ROW;
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        complete = rc == SQLITE_DONE &&
                   collector.frequencies.size() == collector.rowids.size() * collector.words;
      }
    }
    std::vector<double> lengths;
    std::vector<size_t> unknown;
    std::vector<int64_t> toRead;
    std::vector<double> readNow;
    std::vector<int64_t> crossed;  // the rows a pass over the size table crossed
    std::vector<double> crossedLengths;
    if (complete) {
      knownLengths(first, collector.rowids, lengths, unknown);
      toRead.reserve(unknown.size());
      for (const size_t i : unknown) toRead.push_back(collector.rowids[i]);
    }
    if (complete)
      complete = readLengths(
          toRead, readNow,
          [&](int64_t low, int64_t high, const auto& each) {
            Statement st = statement(c, Sql::sizesBetween);
            if (!st.ok()) return;
            st.integer(1, low).integer(2, high);
            while (st.step() == SQLITE_ROW) {
              const int64_t id = st.columnInt(0);
              // Every length the pass crosses is kept, for the next words' matches.
              if (const std::optional<int64_t> n = tokenCount(st.column(1))) {
                crossed.push_back(id);
                crossedLengths.push_back(static_cast<double>(*n));
              }
              if (!each(id, st.column(1))) return;
            }
          },
          [&](int64_t rowid) -> std::optional<int64_t> {
            Statement st = statement(c, Sql::sizeOf);
            if (!st.ok()) return std::nullopt;
            st.integer(1, rowid);
            if (st.step() != SQLITE_ROW) return std::nullopt;
            return tokenCount(st.column(0));
          });
    if (complete) {
      for (size_t j = 0; j < unknown.size(); ++j) lengths[unknown[j]] = readNow[j];
      keepLengths(first, collector.rowids, lengths, unknown);
    }
    if (!crossed.empty()) {
      std::vector<size_t> all(crossed.size());
      std::iota(all.begin(), all.end(), size_t{0});
      keepLengths(first, crossed, crossedLengths, all);
    }
    struct Scored {
      double score;
      int64_t rowid;
    };
    std::vector<Scored> scored;
    if (complete) {
      scored.reserve(collector.rowids.size());
      for (size_t i = 0; i < collector.rowids.size(); ++i)
        scored.push_back(
            {bm25Score(collector, collector.frequencies.data() + i * collector.words, lengths[i]),
             collector.rowids[i]});
    }
    const bool broad = static_cast<int64_t>(scored.size()) > searchRankedMatches;
    if (broad) scored.pop_back();
    // Best score first; equal scores in rising rowid, the order in which a ranking in SQL
    // meets them. The best limit+1 in order, so the last one kept is compared with the next.
    auto better = [](const Scored& a, const Scored& b) {
      return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
    };
    const auto kept = std::min<size_t>(scored.size(), static_cast<size_t>(limit));
    const auto sorted = std::min(scored.size(), kept + 1);
    auto order = [&] {
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(sorted),
                        scored.end(), better);
    };
    order();
    // One phrase was ranked without its weight, which scales every score alike and so keeps
    // their order, except that rounding could make two nearly equal scores equal once weighted.
    // Where every match is ranked and such a pair decides the order, the weight is put back, so
    // the scores are bm25()'s to the last bit.
    auto nearlyEqual = [](double x, double y) {
      return x != y && std::abs(x - y) <= std::abs(y) * 0x1p-48;
    };
    bool weigh = false;
    for (size_t i = 1; i < sorted; ++i)
      weigh = weigh || nearlyEqual(scored[i - 1].score, scored[i].score);
    if (complete && single && !broad && weigh) {
      Statement st = statement(c, Sql::phraseWeight);
      complete = false;
      if (st.ok()) {
        st.text(1, match).integer(2, scored.front().rowid);
        if (st.step() == SQLITE_ROW) {
          const double idf = st.columnReal(0);
          for (Scored& s : scored) {
            double score = 0.0;
            score += idf * -s.score;
            s.score = -1.0 * score;
          }
          order();
          complete = true;
        }
      }
    }
    std::vector<SearchHit> hits;
    if (complete && !lookUp) {
      hits.resize(kept);
      for (size_t i = 0; i < kept; ++i) hits[i].row = scored[i].rowid - first;
    } else if (complete) {
      Statement st = statement(c, Sql::hitOfRowid);
      // The ranking has read from this read's snapshot by now.
      const bool memo = c.memo.serves(c.db);
      // A stop ends the lookups too: its caller drops what they find.
      if (st.ok())
        for (size_t i = 0; i < kept && !watch.stop.stop_requested(); ++i) {
          const int64_t rowid = scored[i].rowid - first;
          if (memo)
            if (const auto it = c.memo.hits.find(rowid); it != c.memo.hits.end()) {
              hits.push_back(it->second);
              continue;
            }
          st.integer(1, rowid);
          if (st.step() == SQLITE_ROW && !st.columnIsNull(0)) {
            hits.push_back(
                {std::string(st.column(0)),
                 st.columnIsNull(1) ? std::nullopt : std::optional<std::string>(st.column(1)),
                 st.columnReal(2), rowid});
            if (memo) {
              if (c.memo.hits.size() >= LookupMemo::kMostFacts) c.memo.hits.clear();
              c.memo.hits.emplace(rowid, hits.back());
            }
          }
          st.reset();
        }
    }
    return hits;
  };

  read([&](Connection& c) {
    // A search reads a thousand-odd pages of the index and the sizes table at a million
    // messages: from the file's mapping rather than a system call each.
    const MappedReads mapped;
    sqlite3_progress_handler(c.db, SearchWatch::kStepsPerCheck, &SearchWatch::check, &watch);
    const bool autocommit = sqlite3_get_autocommit(c.db) != 0;
    // A read connection's open transaction (its thread's read scope) can only be a read one.
    const bool readOnly = sqlite3_db_readonly(c.db, "main") == 1;
    // One read transaction, so the matches and their documents come from one committed state.
    Statement begin = statement(c, Sql::beginRead);
    const bool inTransaction = begin.ok() && begin.step() == SQLITE_DONE;
    // The terms that begin a plain word: read from the index's pages when it holds everything
    // this connection may see (outside a write transaction, whose entries FTS5 keeps in memory
    // until it commits), else through the terms table.
    std::optional<std::vector<IndexSegment>> segments;
    std::string totalsRecord;
    if (autocommit || readOnly) {
      Statement version = statement(c, Sql::indexVersion);
      if (version.ok() && version.step() == SQLITE_ROW && version.columnInt(0) == 4) {
        std::string structure;
        {
          Statement record = statement(c, Sql::indexBlock);
          if (record.ok() && record.integer(1, 10).step() == SQLITE_ROW) {
            structure = std::string(record.column(0));
            segments = indexSegments(structure);
          }
        }
        // The structure and totals records, read in the one read transaction of the search.
        if (segments && (inTransaction || (readOnly && !autocommit))) {
          Statement totals = statement(c, Sql::indexBlock);
          if (totals.ok() && totals.integer(1, 1).step() == SQLITE_ROW) {
            indexState = std::to_string(structure.size()) + ":" + structure;
            indexState->append(totals.column(0));
            totalsRecord = std::string(totals.column(0));
            std::lock_guard guard(cache.mutex);
            cache.enter(*indexState);
          }
        }
      }
    }
    // Where each term found on the index's pages has its lists, and the pages they begin on.
    std::map<std::string, std::vector<TermPlace>> places;
    std::unordered_map<int64_t, std::string> leaves;
    bool allFromPages = true;
    auto fromPages = [&](const std::string& from, const std::string& to, int64_t most,
                         char index = '0') -> std::optional<std::vector<std::string>> {
      // The index keeps its terms behind a one-byte prefix: '0' for the terms themselves, '1'
      // and on for the prefixes of each prefix index.
      std::string low(1, index);
      std::string high(1, index);
      low += from;
      high += to;
      std::set<std::string> found;
      std::map<std::string, std::vector<TermPlace>> placesHere;
      for (size_t si = 0; si < segments->size(); ++si) {
        const IndexSegment& s = (*segments)[si];
        if (s.firstPage > s.lastPage || s.lastPage == 0) continue;
        // The last page whose first term is at most the word holds the first term past it; the
        // table may still name pages that a merge already took from the segment's beginning.
        int64_t start = s.firstPage;
        std::vector<int64_t> pages;
        {
          Statement st = statement(c, Sql::segmentStart);
          if (!st.ok()) return std::nullopt;
          st.integer(1, s.id).blob(2, low);
          const int rc = st.step();
          if (rc == SQLITE_ROW)
            start = std::max(start, st.columnInt(0) >> 1);
          else if (rc != SQLITE_DONE)
            return std::nullopt;
        }
        pages.push_back(start);
        {
          Statement st = statement(c, Sql::segmentPages);
          if (!st.ok()) return std::nullopt;
          st.integer(1, s.id).blob(2, low).blob(3, high);
          int rc = SQLITE_ROW;
          while ((rc = st.step()) == SQLITE_ROW)
            if (const int64_t page = st.columnInt(0) >> 1; page > start && page <= s.lastPage)
              pages.push_back(page);
          if (rc != SQLITE_DONE) return std::nullopt;
        }
        for (const int64_t page : pages) {
          Statement st = statement(c, Sql::indexBlock);
          if (!st.ok()) return std::nullopt;
          st.integer(1, leafRowid(s.id, page));
          if (st.step() != SQLITE_ROW) return std::nullopt;
          const std::optional<std::vector<TermOnPage>> terms = leafTerms(st.column(0), low, high);
          if (!terms) return std::nullopt;
          if (!terms->empty()) leaves.try_emplace(leafRowid(s.id, page), st.column(0));
          for (const TermOnPage& t : *terms) {
            found.insert(t.term);
            placesHere[t.term.substr(1)].push_back({si, page, t.start, t.end});
          }
        }
        if (static_cast<int64_t>(found.size()) > most) break;  // more than will be used
      }
      std::vector<std::string> terms;
      for (const std::string& t : found)
        if (t != low && static_cast<int64_t>(terms.size()) < most) terms.push_back(t.substr(1));
      for (auto& [term, list] : placesHere) places[term] = std::move(list);
      return terms;
    };
    auto fromTable = [&](const std::string& from, const std::string& to,
                         int64_t most) -> std::optional<std::vector<std::string>> {
      Statement st = statement(c, Sql::termsAfter);
      if (!st.ok()) return std::nullopt;
      st.text(1, from).text(2, to).integer(3, most);
      std::vector<std::string> terms;
      int rc = SQLITE_ROW;
      while ((rc = st.step()) == SQLITE_ROW) terms.emplace_back(st.column(0));
      if (rc != SQLITE_DONE) return std::nullopt;
      return terms;
    };
    SearchPlan plan = searchPlan(
        words,
        [&](const std::string& from, const std::string& to,
            int64_t most) -> std::optional<std::vector<std::string>> {
          if (segments)
            if (std::optional<std::vector<std::string>> terms = fromPages(from, to, most))
              return terms;
          allFromPages = false;
          return fromTable(from, to, most);
        });
    expression = std::move(plan.expression);
    collector.wordOfPhrase = std::move(plan.wordOfPhrase);
    // Where every word's terms came from the index's pages of the state the search reads, their
    // lists are read from there too: FTS5 would merge every term's entries with their positions
    // row by row to count them.
    const std::optional<std::pair<int64_t, int64_t>> totals = indexTotals(totalsRecord);
    // A single word of two or three letters and digits is read by FTS5 from the prefix index of
    // its length, whose one term holds the entries of every term the word begins (their
    // positions merged): read here from the same term.
    std::vector<std::string> prefixTerm;
    char termIndex = '0';
    if (single && segments && indexState && plan.termsOfWord.empty())
      if (const std::optional<char> index = prefixIndexOf(words.front())) {
        std::string word = words.front();
        for (char& ch : word)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (const auto found = fromPages(word, word + '\0', 1, *index); found && found->empty()) {
          prefixTerm.push_back(word);
          termIndex = *index;
        }
      }
    const bool fromPagesOnly = indexState && allFromPages && totals && totals->first > 0 &&
                               ((plan.termsOfWord.size() == words.size() &&
                                 std::all_of(plan.termsOfWord.begin(), plan.termsOfWord.end(),
                                             [](const auto& terms) { return !terms.empty(); })) ||
                                !prefixTerm.empty());
    if (fromPagesOnly && single) {
      // A single word: only its newest matches of each kind, read from the end of its lists.
      ListRead read = ListRead::unreadable;
      Statement page = statement(c, Sql::indexBlock);
      Statement next = statement(c, Sql::segmentNextTerm);
      std::map<std::pair<int64_t, std::string>, int64_t> nextTermPages;
      if (page.ok() && next.ok())
        for (size_t k = 0; k < kinds.size(); ++k) {
          const auto entry = searchKinds_.find(kinds[k]);
          if (entry == searchKinds_.end()) continue;
          const int64_t first = entry->second.number * kSearchKindStep;
          std::vector<std::pair<int64_t, uint32_t>>& found = newestOfWord[entry->second.number];
          found.clear();
          read = readNewestOfWord(
              prefixTerm.empty() ? plan.termsOfWord.front() : prefixTerm, places, *segments, leaves,
              [&](int64_t rowid) -> std::optional<std::string_view> {
                page.reset();
                page.integer(1, rowid);
                if (page.step() != SQLITE_ROW) return std::nullopt;
                return page.column(0);
              },
              [&](int64_t segment, const std::string& term) -> std::optional<int64_t> {
                // The same for every kind: looked up once.
                const auto known = nextTermPages.find({segment, term});
                if (known != nextTermPages.end()) return known->second;
                next.reset();
                next.integer(1, segment).blob(2, term);
                const int rc = next.step();
                if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::nullopt;
                const int64_t page = rc == SQLITE_ROW ? next.columnInt(0) >> 1 : 0;
                nextTermPages.emplace(std::pair{segment, term}, page);
                return page;
              },
              [&] { return SearchWatch::check(&watch) != 0; }, first, first + kSearchKindStep - 1,
              [&](int64_t rowid, uint64_t occurrences) {
                found.emplace_back(rowid, static_cast<uint32_t>(std::min<uint64_t>(
                                              occurrences, std::numeric_limits<uint32_t>::max())));
                return static_cast<int64_t>(found.size()) <= searchRankedMatches;
              },
              termIndex);
          if (read != ListRead::done) break;
        }
      directStopped = read == ListRead::stopped;
      if (read == ListRead::done) {
        direct = true;
        const auto [rows, tokens] = *totals;
        collector.averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
        collector.idf = {1.0};
        collector.words = 1;
        collector.weighed = true;
      }
    } else if (fromPagesOnly) {
      scratch.emplace();
      ListRead read = ListRead::unreadable;
      {
        Statement page = statement(c, Sql::indexBlock);
        if (page.ok())
          read = readWordLists(
              *scratch->scratch, plan.termsOfWord, places, *segments, leaves,
              [&](int64_t rowid) -> std::optional<std::string_view> {
                page.reset();
                page.integer(1, rowid);
                if (page.step() != SQLITE_ROW) return std::nullopt;
                return page.column(0);
              },
              [&] { return SearchWatch::check(&watch) != 0; });
      }
      directStopped = read == ListRead::stopped;
      if (read == ListRead::done) {
        direct = true;
        const auto [rows, tokens] = *totals;
        collector.averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
        collector.idf.clear();
        for (size_t w = 0; w < words.size(); ++w) {
          const int64_t hits = scratch->scratch->words[w].hits;
          double idf = std::log((static_cast<double>(rows - hits) + 0.5) /
                                (static_cast<double>(hits) + 0.5));
          if (idf <= 0.0) idf = 1e-6;
          collector.idf.push_back(idf);
        }
        collector.words = collector.idf.size();
        collector.weighed = true;
      }
    }
    // The words' counts that earlier searches of this state of the index made.
    if (!single) {
      collector.wordHits.assign(plan.wordParts.size(), -1);
      if (indexState) {
        std::lock_guard guard(cache.mutex);
        if (cache.state == *indexState)
          for (size_t w = 0; w < plan.wordParts.size(); ++w)
            if (const auto it = cache.wordHits.find(plan.wordParts[w]); it != cache.wordHits.end())
              collector.wordHits[w] = it->second;
      }
      if (direct)
        for (size_t w = 0; w < words.size(); ++w)
          collector.wordHits[w] = scratch->scratch->words[w].hits;
    }
    for (size_t k = 0; k < kinds.size() && !watch.stop.stop_requested(); ++k)
      if (const auto entry = searchKinds_.find(kinds[k]); entry != searchKinds_.end())
        out[k] = searchKind(c, entry->second.number * kSearchKindStep);
    if (indexState && !collector.wordHits.empty()) {
      constexpr size_t kMostWords = 4096;
      std::lock_guard guard(cache.mutex);
      if (cache.state == *indexState) {
        if (cache.wordHits.size() > kMostWords) cache.wordHits.clear();
        for (size_t w = 0; w < plan.wordParts.size(); ++w)
          if (collector.wordHits[w] >= 0)
            cache.wordHits.emplace(plan.wordParts[w], collector.wordHits[w]);
      }
    }
    if (inTransaction) {
      Statement end = statement(c, Sql::endRead);
      if (end.ok()) end.step();
    }
    sqlite3_progress_handler(c.db, 0, nullptr, nullptr);
  });
  // What a stopped search found is incomplete: none of it.
  if (watch.stop.stop_requested()) return std::vector<std::vector<SearchHit>>(kinds.size());
  if (watch.stopped) {
    size_t found = 0;
    for (const auto& hits : out) found += hits.size();
    std::string names;
    for (std::string_view kind : kinds) names += (names.empty() ? "" : ", ") + std::string(kind);
    Log::core.error("A search of %{public}s stopped at its budget with %{public}s results", names,
                    std::to_string(found));
  }
  return out;
}

// ---- Key-value table ----

bool NorlStore::setValue(const std::optional<std::string>& value, std::string_view key) {
  auto held = lock();
  auto run = [&](Sql sql, const std::string* text) {
    Statement st = statement(sql);
    if (!st.ok()) return std::string(sqlite3_errmsg(db_));
    st.text(1, key);
    if (text) st.text(2, *text);
    const int rc = st.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? std::string() : st.error();
  };
  std::string error;
  if (value && value->size() > kLongValueBytes) {
    // The long value first: until kv's entry is marked, readers still get the one before.
    error = run(Sql::setLongValue, &*value);
    if (error.empty()) error = run(Sql::markLongValue, nullptr);
    if (error.empty()) longValueKeys_.emplace(key);
  } else {
    // kv's entry first: a crash before the long value goes leaves it unread, not read.
    error = run(value ? Sql::setValue : Sql::deleteValue, value ? &*value : nullptr);
    const auto longKey = longValueKeys_.find(key);
    if (error.empty() && longKey != longValueKeys_.end()) {
      error = run(Sql::deleteLongValue, nullptr);
      if (error.empty()) longValueKeys_.erase(longKey);
    }
  }
  if (error.empty()) return true;
  // The thread index and the sync cursors live here: a lost write must leave a trace.
  Log::core.error("Cannot write the key-value entry %{public}s: %{public}s", key, error);
  return false;
}

std::optional<std::string> NorlStore::value(std::string_view key) const {
  return read([&](Connection& c) -> std::optional<std::string> {
    Statement st = statement(c, Sql::getValue);
    if (!st.ok()) return std::nullopt;
    st.text(1, key);
    if (st.step() != SQLITE_ROW || st.columnIsNull(0)) return std::nullopt;
    return std::string(st.column(0));
  });
}

// ---- Settings ----

AppSettings NorlStore::settings() const {
  return get<AppSettings>(AppSettings::kId).value_or(AppSettings());
}

void NorlStore::updateSettings(const std::function<void(AppSettings&)>& change) {
  auto held = lock();
  AppSettings current = settings();
  change(current);
  try {
    save(current);
  } catch (const std::exception& e) {
    Log::core.error("Cannot save the settings: %{public}s", e.what());
  }
}

// ---- Maintenance ----

void NorlStore::eraseAll() {
  auto held = lock();
  // One batch (a savepoint inside an open transaction): a half-erased index would keep entries
  // for documents that are gone.
  beginBatch();
  try {
    exec("DELETE FROM docs; DELETE FROM kv; DELETE FROM kv_long;");
    longValueKeys_.clear();
    docsWritten_ = true;
    docsErased_ = true;
    dropAllSearchEntries();
    // The empty index is still the current version's.
    const std::string version = searchIndexVersion();
    Statement st = statement(Sql::setValue);
    if (st.ok()) st.text(1, kSearchVersionKey).text(2, version);
    runOrThrow(st);
    commitBatch();
  } catch (...) {
    rollbackBatch();
    throw;
  }
  for (std::string_view kind : erasedKinds) changed(kind);
}

// ---- Change notification ----

void NorlStore::changed(std::string_view kind) {
  // Inside a transaction the mark waits for the commit: a rolled-back change announces nothing.
  if (txDepth_ > 0) {
    pendingKinds_.insert(std::string(kind));
    return;
  }
  store_detail::Notifier::mark(notifier_, kind);
}

StoreSubscription NorlStore::subscribe(ChangeHandler handler) {
  std::lock_guard guard(notifier_->mutex);
  const uint64_t id = notifier_->nextId++;
  notifier_->handlers.emplace(id, std::make_shared<ChangeHandler>(std::move(handler)));
  return StoreSubscription(notifier_, id);
}

StoreSubscription::StoreSubscription(StoreSubscription&& other) noexcept
    : notifier_(std::move(other.notifier_)), id_(std::exchange(other.id_, 0)) {}

StoreSubscription& StoreSubscription::operator=(StoreSubscription&& other) noexcept {
  if (this != &other) {
    cancel();
    notifier_ = std::move(other.notifier_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StoreSubscription::~StoreSubscription() {
  cancel();
}

void StoreSubscription::cancel() {
  if (auto notifier = notifier_.lock()) {
    std::lock_guard guard(notifier->mutex);
    notifier->handlers.erase(id_);
  }
  notifier_.reset();
  id_ = 0;
}

}  // namespace norl
