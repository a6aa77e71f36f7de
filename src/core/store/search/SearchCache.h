#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/search/IndexPages.h"

namespace norl {

using namespace store_detail;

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
// forgetting only the lengths of the entries they wrote. A state that a commit of another
// connection or program made is followed from the store's log of changes (docs_changes, written
// by every commit of searchable documents): the rows it names are read again, and a search of
// that state meanwhile reads only those itself. Everything is read again whole only where the
// log does not reach (a change older than the log keeps, an erase, a writer that keeps none).
struct NorlStore::SearchCache {
  // Entries past this rowid (of its kind) keep no length here: the table grows with the rowids.
  static constexpr int64_t kMostRowid = int64_t{1} << 23;
  // A length not known here (a longer one is read from the index each time).
  static constexpr uint16_t kUnknown = 0xFFFF;
  // The commits the log of changes keeps, the latest.
  static constexpr int64_t kKeptChanges = 4096;
  // Rows read to follow the log at most: past them a whole read costs little more.
  static constexpr size_t kMostFollowed = 100000;
  std::mutex mutex;
  std::string state;  // the structure and totals records the figures are of
  std::vector<std::vector<uint16_t>> lengths;            // by kind number, then docs rowid
  std::map<std::string, int64_t, std::less<>> wordHits;  // by the word's part of the expression
  // The lengths were read whole for `state`: a search of another state neither uses nor forgets
  // them, but has them brought to it (see follow), unless it is a state they were carried over
  // from (`passed`).
  bool whole = false;
  // A state of the documents no later than the one the lengths are of, and its entry in the log
  // of changes (0: none known, so the lengths cannot follow the log): the rows the log names
  // since hold every entry whose length changed since.
  std::string lengthsDocs;
  int64_t lengthsSeq = 0;
  // How often the lengths or the facts below were read whole.
  std::atomic<uint64_t> wholeReads{0};

  // The states the figures were carried over from by the store's own commits, oldest first, each
  // with the rows the commits since wrote: a search whose read began before those commits sees
  // such a state, in which every other row is as it is now. Without them, a search beside a
  // writer committing every few milliseconds found the figures of another state every time, read
  // its lengths again and had everything read again in the background.
  struct Passed {
    std::string state;
    std::vector<int64_t> rows;  // what the commit that left `state` wrote
  };
  static constexpr size_t kMostPassed = 1024;
  static constexpr size_t kMostPassedRows = size_t{1} << 16;
  struct History {
    std::deque<Passed> steps;
    size_t rows = 0;
    void clear() {
      steps.clear();
      rows = 0;
    }
    void add(std::string state, std::vector<int64_t> written) {
      rows += written.size();
      steps.push_back({std::move(state), std::move(written)});
      while (!steps.empty() && (steps.size() > kMostPassed || rows > kMostPassedRows)) {
        rows -= steps.front().rows.size();
        steps.pop_front();
      }
    }
    // The rows written since `at`, when it is a state passed.
    [[nodiscard]] std::optional<std::unordered_set<int64_t>> writtenSince(
        std::string_view at) const {
      for (size_t i = steps.size(); i-- > 0;) {
        if (steps[i].state != at) continue;
        std::unordered_set<int64_t> written;
        for (size_t j = i; j < steps.size(); ++j)
          written.insert(steps[j].rows.begin(), steps[j].rows.end());
        return written;
      }
      return std::nullopt;
    }
  };
  History passed;  // of the index, for the lengths
  // The store's own commits while the lengths are read whole (`busy`), for the table read to
  // follow them from the state it was read in: else it would be of a state long gone by the time
  // it is read, forgotten at the next commit and read again, over and over beside a writer.
  // A commit of only documents leaves the index as it was (`index` false).
  struct IndexCommit {
    bool index = true;
    std::string before;
    std::string after;
    std::vector<int64_t> rowids;
    std::optional<std::string> docsBefore;
    std::string docsAfter;
    int64_t seq = 0;
  };
  std::vector<IndexCommit> commitsWhileLoading;
  History factsPassed;  // of the documents, for the facts below

  // The loading thread, started once: asked to read whole (`reload`), reading (`busy`), asked
  // to follow the log of changes (`follow`), following it (`following`).
  std::thread loader;
  std::atomic<bool> keep{false};
  std::atomic<bool> stop{false};
  bool reload = false;
  bool busy = false;
  bool follow = false;
  bool following = false;
  bool scratchPrepared = false;  // loader thread only
  std::condition_variable wake;
  std::condition_variable done;

  // The owner's searches under way, and when the last one ended: a whole read steps aside for
  // them (see yieldToSearches), so the first search after start reads its own rows from the
  // file alone rather than beside the reading of everything.
  std::atomic<int> searching{0};
  std::atomic<int64_t> lastSearchEnded{0};  // steady clock, ns
  static constexpr std::chrono::milliseconds kSearchQuiet{100};
  struct SearchUnderWay {
    SearchCache& cache;
    explicit SearchUnderWay(SearchCache& c) : cache(c) { cache.searching.fetch_add(1); }
    ~SearchUnderWay() {
      cache.lastSearchEnded.store(std::chrono::steady_clock::now().time_since_epoch().count());
      cache.searching.fetch_sub(1);
    }
    SearchUnderWay(const SearchUnderWay&) = delete;
    SearchUnderWay& operator=(const SearchUnderWay&) = delete;
  };
  // Loader thread, between steps of a whole read: waits while a search runs or ended a moment
  // ago (searches come in runs, one per key the owner types), for a few seconds of a read at
  // most, so that searches that never pause (an agent's) do not keep it from ever ending.
  static constexpr std::chrono::seconds kMostYielded{3};
  std::chrono::steady_clock::time_point yieldedUntil{};  // loader thread only
  void yieldToSearches() {
    for (;;) {
      if (stop.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= yieldedUntil)
        return;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const int64_t quiet = std::chrono::nanoseconds(kSearchQuiet).count();
      if (searching.load() == 0 && now - lastSearchEnded.load() >= quiet) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Until the lengths and facts are kept, a search reads its matches' own (thousands, spread
  // over the size table and the documents: at start, each page a wait on the disk of its own).
  // Their pages are read first by threads of their own connections at once (`path`, set before
  // the loader starts, under the mutex), so the search's reads find them in the system's cache:
  // the reads of the rows themselves stay the search's, in its own read transaction.
  std::string path;
  static constexpr size_t kPrefetchers = 8;
  static constexpr size_t kLeastPrefetched = 256;
  // `sql` run for each of `rows` (bound to ?1, and `text` to ?2), or, with `spans`, for the
  // stretch of rows each thread takes (?1 to ?2).
  void prefetch(const std::string& file, const char* sql, std::vector<int64_t> rows, bool spans,
                std::string_view text = {}) {
    if (file.empty() || rows.size() < kLeastPrefetched) return;
    std::sort(rows.begin(), rows.end());
    const size_t each = (rows.size() + kPrefetchers - 1) / kPrefetchers;
    std::vector<std::thread> threads;
    for (size_t from = 0; from < rows.size(); from += each)
      threads.emplace_back([&, from] {
        const size_t to = std::min(rows.size(), from + each);
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
          for (size_t i = from; i < to && !stop.load(std::memory_order_relaxed); ++i) {
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, rows[i]);
            if (!text.empty())
              sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
            if (spans) {
              sqlite3_bind_int64(st, 2, rows[to - 1]);
              i = to;
            }
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
          }
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
      });
    for (std::thread& t : threads) t.join();
  }
  // Before a search reads the lengths of `rowids` (falling) itself, when they are not kept.
  void prefetchLengths(const std::vector<int64_t>& rowids) {
    std::string file;
    {
      std::lock_guard guard(mutex);
      if (whole) return;
      file = path;
    }
    if (rowids.size() < kLeastPrefetched) return;
    // As the search reads them: one pass over their stretch where they lie close together.
    const bool close =
        static_cast<uint64_t>(rowids.front() - rowids.back()) + 1 <= uint64_t{16} * rowids.size();
    prefetch(file,
             close ? "SELECT count(sz) FROM search_docsize WHERE id BETWEEN ?1 AND ?2"
                   : "SELECT length(sz) FROM search_docsize WHERE id=?1",
             rowids, close);
  }
  // Before a search looks up the sort keys of `rows` itself (or, with a `parentKind`, their
  // parents' of that kind), when the facts are not kept.
  void prefetchFacts(const std::vector<int64_t>& rows, std::string_view parentKind = {}) {
    std::string file;
    {
      std::lock_guard guard(mutex);
      if (facts.state) return;
      file = path;
    }
    prefetch(file,
             parentKind.empty() ? "SELECT sort FROM docs WHERE rowid=?1"
                                : "SELECT p.sort FROM docs AS c JOIN docs AS p ON p.kind=?2 AND "
                                  "p.id=c.parent WHERE c.rowid=?1",
             rows, false, parentKind);
  }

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
    int64_t seq = 0;  // the log's entry of `state` (0: none known, see lengthsSeq)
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
    int64_t seq = 0;  // its entry in the log of changes
  };
  bool readingFacts = false;
  std::vector<DocsCommit> commitsWhileReading;

  // After the write connection committed writes of searchable documents, from state `before` to
  // `after`: the facts of the rows written are forgotten; facts of another state are brought to
  // it from the log of changes, and erased documents have them all read again (when kept).
  void docsCommitted(DocsCommit commit) {
    std::lock_guard guard(mutex);
    if (facts.state && *facts.state == commit.before && !commit.erased) {
      for (const int64_t row : commit.rows) facts.forget(row);
      facts.state = commit.after;
      facts.seq = commit.seq;
      factsPassed.add(commit.before, commit.rows);
    } else if (facts.state && commit.erased) {
      facts = RowFacts{};
      factsPassed.clear();
      askFacts();
    } else if (facts.state) {
      askFollow();
    }
    if (readingFacts) commitsWhileReading.push_back(std::move(commit));
  }
  // Under the mutex: has the facts brought to the store's state (from the log where kept, else
  // read whole; not while they are read).
  void askFacts() {
    if (!keep.load() || readingFacts || busy) return;
    if (facts.state)
      follow = true;
    else
      reload = true;
    wake.notify_one();
  }
  // Under the mutex: has what is kept follow the log of changes to the store's state.
  void askFollow() {
    if (!keep.load()) return;
    follow = true;
    wake.notify_one();
  }
  // Under the mutex: the lengths' state of the documents follows a commit of the write
  // connection from `before` (else it stays where it was, which stays true: see lengthsDocs).
  void lengthsFollow(const std::optional<std::string>& before, const std::string& after,
                     int64_t seq) {
    if (seq > 0 && before && lengthsDocs == *before) {
      lengthsDocs = after;
      lengthsSeq = seq;
    }
  }

  // What the write transaction under way wrote to the index (write connection only, under the
  // store's lock): the entries' rowids, and the state and data version it began from.
  struct Writes {
    bool any = false;
    std::optional<std::string> before;
    int64_t version = -1;
    std::vector<int64_t> rowids;
  } writes;

  // The entries a search whose state the lengths are not of is to read itself: those of the rows
  // the log of changes names since the lengths' state (`base`, the state they are of).
  struct Ahead {
    std::string base;
    std::unordered_set<int64_t> entries;
  };
  // Under the mutex, in a search's read transaction on db, which sees the index in `now`: forgets
  // the figures when they are no longer of it, unless they were read whole; those are brought to
  // it in the background, and meanwhile serve the search but for the entries it is to read
  // itself (when the log of changes names them).
  std::optional<Ahead> enter(const std::string& now, sqlite3* db) {
    if (state == now || passed.writtenSince(now)) return std::nullopt;
    if (whole) {
      askFollow();
      if (lengthsSeq <= 0) return std::nullopt;
      const std::optional<std::string> docs = docsStateOf(db);
      if (!docs) return std::nullopt;
      const std::optional<std::vector<int64_t>> rows = changedSince(db, lengthsSeq, *docs);
      if (!rows) return std::nullopt;
      Ahead ahead{state, {}};
      for (const int64_t row : *rows)
        for (const auto& [kind, number] : kinds)
          ahead.entries.insert(number * kSearchKindStep + row);
      return ahead;
    }
    state = now;
    lengths.clear();
    wordHits.clear();
    passed.clear();
    return std::nullopt;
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
    passed.clear();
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
  // The state of the searchable documents the read transaction open on db sees (see
  // kDocsStateKey): empty when none was ever set, nothing when it cannot be read.
  static std::optional<std::string> docsStateOf(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key=?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kDocsStateKey, -1, SQLITE_STATIC);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
        out = text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // The latest entry of the log of changes when it made `docs` (the state db sees), else 0.
  static int64_t loggedAs(sqlite3* db, const std::string& docs) {
    sqlite3_stmt* st = nullptr;
    int64_t seq = 0;
    if (sqlite3_prepare_v2(db, "SELECT seq, state FROM docs_changes ORDER BY seq DESC LIMIT 1", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 1);
      if (text && docs == reinterpret_cast<const char*>(text)) seq = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return seq;
  }
  // The rows of the documents written by the commits after the log's entry `seq`, up to the one
  // that made `to` (the state db sees), with the last one's entry: nothing unless the log holds
  // each of them (none lost to its trimming, none an erase) and they are at most `most` rows.
  struct Changed {
    std::vector<int64_t> rows;
    int64_t seq = 0;
  };
  static std::optional<Changed> changedAfter(sqlite3* db, int64_t seq, std::string_view to,
                                             size_t most = kMostFollowed) {
    if (seq <= 0) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, state, rows FROM docs_changes WHERE seq>?1 ORDER BY seq",
                           -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::nullopt;
    }
    sqlite3_bind_int64(st, 1, seq);
    Changed out;
    out.seq = seq;
    bool ok = true;
    bool reached = false;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int64_t at = sqlite3_column_int64(st, 0);
      const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 2));
      std::optional<std::vector<int64_t>> rows;
      if (sqlite3_column_type(st, 2) != SQLITE_NULL)
        rows = unpackRows({bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 2))});
      ok = at == out.seq + 1 && state && rows && out.rows.size() + rows->size() <= most;
      if (!ok) break;
      out.rows.insert(out.rows.end(), rows->begin(), rows->end());
      out.seq = at;
      reached = to == state;
    }
    sqlite3_finalize(st);
    if (!ok || rc != SQLITE_DONE || !reached) return std::nullopt;
    return out;
  }
  static std::optional<std::vector<int64_t>> changedSince(sqlite3* db, int64_t seq,
                                                          std::string_view to) {
    std::optional<Changed> changed = changedAfter(db, seq, to);
    if (!changed) return std::nullopt;
    return std::move(changed->rows);
  }
  // Rows as the log keeps them: ascending, each as its distance from the one before in base-128
  // digits, low first.
  static std::string packRows(std::vector<int64_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::string out;
    int64_t last = 0;
    for (const int64_t row : rows) {
      if (row < 0) continue;
      auto gap = static_cast<uint64_t>(row - last);
      last = row;
      do {
        const auto digit = static_cast<char>(gap & 0x7F);
        gap >>= 7;
        out.push_back(static_cast<char>(digit | (gap ? 0x80 : 0)));
      } while (gap);
    }
    return out;
  }
  static std::optional<std::vector<int64_t>> unpackRows(std::string_view bytes) {
    std::vector<int64_t> out;
    uint64_t last = 0;
    uint64_t gap = 0;
    int shift = 0;
    for (const char c : bytes) {
      if (shift > 56) return std::nullopt;
      gap |= static_cast<uint64_t>(static_cast<unsigned char>(c) & 0x7F) << shift;
      shift += 7;
      if (static_cast<unsigned char>(c) & 0x80) continue;
      last += gap;
      if (last >= static_cast<uint64_t>(kSearchKindStep)) return std::nullopt;
      out.push_back(static_cast<int64_t>(last));
      gap = 0;
      shift = 0;
    }
    if (shift != 0) return std::nullopt;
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
  // After the write connection's transaction committed (with `docs`, what it did to the
  // searchable documents): the figures follow it when they were those of the state it began from
  // and no other connection committed since; else they are brought to the store's state from
  // the log of changes.
  void committed(sqlite3* db, const DocsCommit* docs = nullptr) {
    const std::optional<std::string> docsBefore =
        docs ? std::optional<std::string>(docs->before) : std::nullopt;
    if (!writes.any) {
      if (!docs) return;
      std::lock_guard guard(mutex);
      if (busy)
        commitsWhileLoading.push_back({false, {}, {}, {}, docsBefore, docs->after, docs->seq});
      lengthsFollow(docsBefore, docs->after, docs->seq);
      return;
    }
    const Writes w = std::exchange(writes, Writes{});
    std::optional<std::string> after;
    if (w.before && dataVersion(db) == w.version) after = stateOf(db);
    std::lock_guard guard(mutex);
    if (busy && w.before && after)
      commitsWhileLoading.push_back({true, *w.before, *after, w.rowids, docsBefore,
                                     docs ? docs->after : std::string(), docs ? docs->seq : 0});
    if (!after || state != *w.before) {
      // The lengths being read follow it (see load); those kept stay those of their state.
      if (busy) return;
      if (whole && lengthsSeq > 0 && !(docs && docs->erased))
        askFollow();
      else
        forget();
      return;
    }
    passed.add(std::move(state), w.rowids);
    state = *after;
    wordHits.clear();
    forgetLengths(w.rowids);
    if (docs) lengthsFollow(docsBefore, docs->after, docs->seq);
  }
  // Under the mutex.
  void forgetLengths(const std::vector<int64_t>& rowids) {
    for (const int64_t rowid : rowids) {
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
    // The store's copy of the lengths first, at the owner's priority: the first searches wait
    // for it.
    const bool fromCopy = loadSnapshot(db);
    {
      std::lock_guard guard(mutex);
      loadingSnapshot = false;
      done.notify_all();
    }
    // Below the owner's work for the processor and the disk (the idle class of the I/O
    // scheduler: its reads wait while others read).
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
    syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(syscall(SYS_gettid)),
            kIoprioClassIdle << kIoprioClassShift);
    snapshotAt = std::chrono::steady_clock::now();
    if (fromCopy) {
      // Brought to the store's state by the log (meanwhile searches read the rows it names
      // themselves); where it does not reach, the copy goes and everything is read as before.
      yieldedUntil = std::chrono::steady_clock::now() + kMostYielded;
      if (followLog(db)) {
        skipLengthsRead = true;
      } else {
        std::lock_guard guard(mutex);
        whole = false;
        state.clear();
        lengths.clear();
        wordHits.clear();
        passed.clear();
        lengthsSeq = 0;
      }
    }
    for (;;) {
      bool writeCopy = false;
      {
        std::unique_lock guard(mutex);
        auto asked = [&] { return reload || follow || snapshotWanted || stop.load(); };
        // Now and then, while what is kept moved on from the store's copy.
        if (whole && !state.empty() && state != snapshotState) {
          if (!wake.wait_until(guard, snapshotAt + kSnapshotEvery, asked)) snapshotWanted = true;
        } else {
          wake.wait(guard, asked);
        }
        if (stop.load()) break;
        if (!reload && !follow) {
          snapshotWanted = false;
          writingSnapshot = true;
          writeCopy = true;
        } else if (!reload) {
          follow = false;
          following = true;
        }
      }
      if (writeCopy) {
        yieldedUntil = std::chrono::steady_clock::now() + kMostYielded;
        writeSnapshot();
        snapshotAt = std::chrono::steady_clock::now();
        std::lock_guard guard(mutex);
        writingSnapshot = false;
        done.notify_all();
        continue;
      }
      if (following) {
        const bool followed = followLog(db);
        std::lock_guard guard(mutex);
        following = false;
        if (!followed) reload = true;
        done.notify_all();
        if (followed) continue;
      }
      {
        std::lock_guard guard(mutex);
        reload = false;
        follow = false;
        busy = true;
      }
      load(db);
      // Once per store, after the first reading.
      if (warm) std::exchange(warm, nullptr)();
      std::unique_lock guard(mutex);
      busy = false;
      // A whole read is written to the store for the next start (see writeSnapshot).
      writingSnapshot = snapshotWanted;
      done.notify_all();
      if (std::exchange(snapshotWanted, false)) {
        guard.unlock();
        yieldedUntil = std::chrono::steady_clock::now() + kMostYielded;
        writeSnapshot();
        snapshotAt = std::chrono::steady_clock::now();
        guard.lock();
        writingSnapshot = false;
        done.notify_all();
      }
    }
    sqlite3_close_v2(db);
    std::lock_guard guard(mutex);
    busy = false;
    following = false;
    writingSnapshot = false;
    done.notify_all();
  }

  // Brings the lengths and facts kept to the state db sees by reading only the rows the log of
  // changes names since theirs; false where it cannot (they are then read whole).
  bool followLog(sqlite3* db) {
    // What is kept, taken before the read begins: no later than the state it reads.
    std::string lengthsState;
    std::string lengthsDocsThen;
    int64_t lengthsSeqThen = 0;
    bool lengthsWhole = false;
    std::optional<std::string> factsState;
    int64_t factsSeq = 0;
    {
      std::lock_guard guard(mutex);
      lengthsState = state;
      lengthsDocsThen = lengthsDocs;
      lengthsSeqThen = lengthsSeq;
      lengthsWhole = whole;
      factsState = facts.state;
      factsSeq = facts.seq;
    }
    if (!db || sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    struct End {
      sqlite3* db;
      ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{db};
    const std::optional<std::string> index = stateOf(db);
    const std::optional<std::string> docs = docsStateOf(db);
    if (!docs) return false;
    const bool lengthsBehind = lengthsWhole && index && lengthsState != *index;
    const bool factsBehind = factsState && *factsState != *docs;
    // A state of the index the documents' own does not tell from the lengths' (no row names
    // what changed in it), or one not readable the way searches read it.
    if ((lengthsWhole && !index) || (lengthsBehind && lengthsDocsThen == *docs)) return false;
    std::optional<Changed> forLengths;
    std::optional<Changed> forFacts;
    if (lengthsBehind && !(forLengths = changedAfter(db, lengthsSeqThen, *docs))) return false;
    if (factsBehind && !(forFacts = changedAfter(db, factsSeq, *docs))) return false;
    // The lengths of every kind's entry of each row written, as the index holds them now.
    std::vector<std::pair<int64_t, uint16_t>> entryLengths;
    if (forLengths) {
      std::vector<int64_t> rows = std::move(forLengths->rows);
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT sz FROM search_docsize WHERE id=?1", -1, &st, nullptr) !=
          SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
      }
      bool ok = true;
      for (const auto& [kind, number] : kinds)
        for (const int64_t row : rows) {
          if (!ok || stop.load(std::memory_order_relaxed)) break;
          const int64_t id = number * kSearchKindStep + row;
          sqlite3_reset(st);
          sqlite3_bind_int64(st, 1, id);
          const int rc = sqlite3_step(st);
          uint16_t length = kUnknown;
          if (rc == SQLITE_ROW) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
            const std::optional<int64_t> n = tokenCount(std::string_view(
                bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 0))));
            if (n && *n >= 0 && *n < kUnknown) length = static_cast<uint16_t>(*n);
          } else if (rc != SQLITE_DONE) {
            ok = false;
          }
          entryLengths.emplace_back(id, length);
        }
      sqlite3_finalize(st);
      if (!ok || stop.load()) return false;
    }
    // The facts of each row written, as the documents hold them now.
    struct Fact {
      int64_t row;
      uint8_t kind;
      double sort;
      uint32_t parent;
    };
    std::vector<Fact> rowFacts;
    if (forFacts) {
      std::vector<int64_t> rows = std::move(forFacts->rows);
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      sqlite3_stmt* doc = nullptr;
      sqlite3_stmt* find = nullptr;
      bool ok = sqlite3_prepare_v2(db, "SELECT kind, sort, parent FROM docs WHERE rowid=?1", -1,
                                   &doc, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE kind=?1 AND id=?2", -1, &find,
                                   nullptr) == SQLITE_OK;
      for (const int64_t row : rows) {
        if (!ok || stop.load(std::memory_order_relaxed)) break;
        if (row < 0 || row >= kMostRowid) continue;
        sqlite3_reset(doc);
        sqlite3_bind_int64(doc, 1, row);
        const int rc = sqlite3_step(doc);
        Fact fact{row, 0, 0.0, RowFacts::kNoParent};
        if (rc == SQLITE_ROW) {
          const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(doc, 0));
          for (const auto& [name, number] : kinds)
            if (kind && name == kind && number > 0 && number <= 255)
              fact.kind = static_cast<uint8_t>(number);
          fact.sort = sqlite3_column_double(doc, 1);
          if (sqlite3_column_type(doc, 2) != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(doc, 2));
            const std::string parent(text ? text : "",
                                     static_cast<size_t>(sqlite3_column_bytes(doc, 2)));
            // As a whole read resolves it: the only document of that id among the searchable
            // kinds, else looked up where asked.
            fact.parent = RowFacts::kUnresolved;
            for (const auto& [name, number] : kinds) {
              sqlite3_reset(find);
              sqlite3_bind_text(find, 1, name.c_str(), static_cast<int>(name.size()),
                                SQLITE_STATIC);
              sqlite3_bind_text(find, 2, parent.c_str(), static_cast<int>(parent.size()),
                                SQLITE_STATIC);
              const int found = sqlite3_step(find);
              if (found == SQLITE_ROW) {
                const int64_t at = sqlite3_column_int64(find, 0);
                fact.parent = fact.parent == RowFacts::kUnresolved && at >= 0 && at < kMostRowid
                                  ? static_cast<uint32_t>(at)
                                  : RowFacts::kAmbiguous;
              } else if (found != SQLITE_DONE) {
                ok = false;
              }
            }
          }
        } else if (rc != SQLITE_DONE) {
          ok = false;
        }
        if (fact.kind == 0) fact.parent = RowFacts::kNoParent;
        rowFacts.push_back(fact);
      }
      sqlite3_finalize(doc);
      sqlite3_finalize(find);
      if (!ok || stop.load()) return false;
    }
    const int64_t docsSeq = loggedAs(db, *docs);
    std::lock_guard guard(mutex);
    // Each only where nothing moved it meanwhile (the write connection's own commits did, to a
    // state of their own; a search that finds it behind again asks anew).
    if (forLengths && whole && state == lengthsState && lengthsSeq == lengthsSeqThen) {
      std::vector<int64_t> entries;
      entries.reserve(entryLengths.size());
      for (const auto& [id, length] : entryLengths) {
        entries.push_back(id);
        const auto number = static_cast<size_t>(id / kSearchKindStep);
        const int64_t at = id % kSearchKindStep;
        if (at >= kMostRowid) continue;
        if (number >= lengths.size()) lengths.resize(number + 1);
        std::vector<uint16_t>& known = lengths[number];
        if (at >= static_cast<int64_t>(known.size())) {
          if (length == kUnknown) continue;
          known.resize(std::max(static_cast<size_t>(at) + 1, known.size() + known.size() / 8),
                       kUnknown);
        }
        known[static_cast<size_t>(at)] = length;
      }
      passed.add(std::move(state), std::move(entries));
      state = *index;
      wordHits.clear();
      lengthsDocs = *docs;
      lengthsSeq = forLengths->seq;
    } else if (lengthsWhole && !lengthsBehind && whole && state == lengthsState &&
               lengthsSeq == lengthsSeqThen && lengthsDocs != *docs) {
      // The index unchanged, only documents written: the lengths' state of them moves on.
      if (docsSeq > 0) {
        lengthsDocs = *docs;
        lengthsSeq = docsSeq;
      }
    }
    if (forFacts && facts.state == factsState && facts.seq == factsSeq && !readingFacts) {
      std::vector<int64_t> rows;
      rows.reserve(rowFacts.size());
      for (const Fact& f : rowFacts) {
        rows.push_back(f.row);
        if (f.kind == 0) {
          facts.forget(f.row);
          continue;
        }
        facts.grow(static_cast<size_t>(f.row) + 1);
        facts.kind[static_cast<size_t>(f.row)] = f.kind;
        facts.sort[static_cast<size_t>(f.row)] = f.sort;
        facts.parent[static_cast<size_t>(f.row)] = f.parent;
      }
      factsPassed.add(*facts.state, std::move(rows));
      facts.state = *docs;
      facts.seq = forFacts->seq;
    }
    return true;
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
    wholeReads.fetch_add(1);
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
        if (n % 4096 == 0) yieldToSearches();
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
    yieldedUntil = std::chrono::steady_clock::now() + kMostYielded;
    {
      // Commits from here on are followed by the facts read (a commit the read's state holds
      // already does not chain up to it).
      std::lock_guard guard(mutex);
      readingFacts = true;
      commitsWhileReading.clear();
      commitsWhileLoading.clear();
    }
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::lock_guard guard(mutex);
      readingFacts = false;
      return;
    }
    const std::optional<std::string> now = stateOf(db);
    const std::optional<std::string> docsNow = docsStateOf(db);
    const int64_t docsSeq = docsNow ? loggedAs(db, *docsNow) : 0;
    bool current = !now;
    // The store's copy, brought to the log's state, serves them: what the log does not
    // reach later is read whole then.
    const bool lengthsKept = std::exchange(skipLengthsRead, false);
    if (now) {
      std::lock_guard guard(mutex);
      current = whole && (state == *now || lengthsKept);
    }
    std::vector<std::vector<uint16_t>> table;
    sqlite3_stmt* st = nullptr;
    bool complete = false;
    if (!current) wholeReads.fetch_add(1);
    if (!current && sqlite3_prepare_v2(db, "SELECT id, sz FROM search_docsize ORDER BY id", -1, &st,
                                       nullptr) == SQLITE_OK) {
      int rc = SQLITE_ROW;
      for (uint64_t row = 0; (rc = sqlite3_step(st)) == SQLITE_ROW; ++row) {
        if (row % 4096 == 0) yieldToSearches();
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
    if (read) read->seq = docsNow && read->state == *docsNow ? docsSeq : 0;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    {
      std::lock_guard guard(mutex);
      if (read) {
        // What committed since the read began: followed where the states chain up.
        History followed;
        for (const DocsCommit& commit : commitsWhileReading) {
          if (!read->state || *read->state != commit.before) continue;
          if (commit.erased) {
            read.reset();
            break;
          }
          for (const int64_t row : commit.rows) read->forget(row);
          followed.add(commit.before, commit.rows);
          read->state = commit.after;
          read->seq = commit.seq;
        }
        if (read) {
          facts = std::move(*read);
          factsPassed = std::move(followed);
        }
      }
      readingFacts = false;
      commitsWhileReading.clear();
    }
    if (!complete) {
      size_t rowids = 0;
      {
        std::lock_guard guard(mutex);
        commitsWhileLoading.clear();
        if (!current || !whole) return;
        for (const std::vector<uint16_t>& known : lengths) rowids = std::max(rowids, known.size());
      }
      if (!scratchPrepared) prepareListScratch(rowids);
      scratchPrepared = true;
      return;
    }
    size_t rowids = 0;
    for (const std::vector<uint16_t>& known : table) rowids = std::max(rowids, known.size());
    {
      std::lock_guard guard(mutex);
      state = *now;
      lengths = std::move(table);
      wordHits.clear();
      passed.clear();
      whole = true;
      lengthsDocs = docsNow.value_or(std::string());
      lengthsSeq = docsNow ? docsSeq : 0;
      // What committed since the read began: followed where the states chain up.
      for (IndexCommit& commit : commitsWhileLoading) {
        if (commit.index) {
          if (commit.before != state) continue;
          forgetLengths(commit.rowids);
          passed.add(std::move(state), std::move(commit.rowids));
          state = std::move(commit.after);
        }
        lengthsFollow(commit.docsBefore, commit.docsAfter, commit.seq);
      }
      commitsWhileLoading.clear();
      snapshotWanted = true;
    }
    // Once per store: after releaseMemory only a search makes the scratch again.
    if (!scratchPrepared) prepareListScratch(rowids);
    scratchPrepared = true;
  }
  // ---- The lengths kept in the store for the next start ----
  //
  // A first search after start otherwise reads its matches' lengths from the index's size table,
  // thousands of pages spread over it. What is kept here is written to the store (search_figures)
  // after a whole read and now and then, packed (a byte or two an entry, in parts of
  // kSnapshotSpan rowids), tagged with the state of the index, the state of the documents and
  // the entry of the log of changes it is of: read at start, it is brought to the store's state
  // by the log as the lengths in memory are, or not used where the log does not reach.
  //
  // Each write makes a new generation: its parts first, in short transactions of their own, then
  // a header naming it (with every part's checksum and its own) in place of the last one, then
  // the old generation's parts go. A write cut short leaves the previous header and its parts,
  // or none; parts no header names are removed by the next write.
  static constexpr int64_t kSnapshotSpan = int64_t{1} << 16;
  static constexpr size_t kSnapshotBytesPerCommit = size_t{128} << 10;
  static constexpr std::chrono::minutes kSnapshotEvery{5};
  static constexpr std::string_view kSnapshotMagic{"norl-lengths-1"};
  // The first searches wait for the store's copy while it is read (a few MB): it is what spares
  // them reading the size table.
  static constexpr std::chrono::seconds kMostSnapshotWait{2};
  bool loadingSnapshot = false;  // under the mutex
  bool snapshotWanted = false;   // under the mutex: written by the loader when it is next free
  bool writingSnapshot = false;  // under the mutex
  std::string snapshotState;     // the index state of the copy in the store, when known
  std::chrono::steady_clock::time_point snapshotAt{};  // loader thread only
  bool skipLengthsRead = false;  // loader thread only: the copy served them, followed to now
  std::atomic<uint64_t> snapshotsLoaded{0};
  std::atomic<uint64_t> snapshotsWritten{0};
  std::atomic<uint64_t> lengthsReadBySearches{0};
  std::atomic<int64_t> longestSnapshotHoldNs{0};  // the longest a write held the write lock
  std::atomic<int64_t> snapshotHoldNs{0};         // the latest write's, all its transactions

  static uint64_t checksum(std::string_view bytes) {
    // FNV-1a over eight bytes at a time, then mixed: a part torn, mixed with another or
    // changed by another program does not match.
    uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, bytes.data() + i, 8);
      h = (h ^ w) * 0x100000001b3ULL;
      h ^= h >> 31;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  static void putVarint(std::string& out, uint64_t v) {
    do {
      const auto digit = static_cast<char>(v & 0x7F);
      v >>= 7;
      out.push_back(static_cast<char>(digit | (v ? 0x80 : 0)));
    } while (v);
  }
  static bool getVarint(std::string_view& in, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift <= 63; shift += 7) {
      if (in.empty()) return false;
      const auto c = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  static void putText(std::string& out, std::string_view text) {
    putVarint(out, text.size());
    out.append(text);
  }
  static bool getText(std::string_view& in, std::string& text) {
    uint64_t n = 0;
    if (!getVarint(in, n) || n > in.size()) return false;
    text.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
  // A part's lengths: under 128 a byte; under 16,512 two (0x80 | high six bits, then the low
  // eight, less 128); else 0xC0 and two bytes; 0xC1 one length not known, 0xC2 and a count a
  // run of them.
  static std::string packLengths(const uint16_t* at, size_t n) {
    std::string out;
    out.reserve(n + n / 4);
    for (size_t i = 0; i < n;) {
      const uint16_t v = at[i];
      if (v == kUnknown) {
        size_t run = 1;
        while (i + run < n && at[i + run] == kUnknown) ++run;
        if (run == 1) {
          out.push_back(static_cast<char>(0xC1));
        } else {
          out.push_back(static_cast<char>(0xC2));
          putVarint(out, run);
        }
        i += run;
        continue;
      }
      if (v < 0x80) {
        out.push_back(static_cast<char>(v));
      } else if (v < 0x80 + 0x4000) {
        const unsigned w = v - 0x80u;
        out.push_back(static_cast<char>(0x80 | (w >> 8)));
        out.push_back(static_cast<char>(w & 0xFF));
      } else {
        out.push_back(static_cast<char>(0xC0));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
      }
      ++i;
    }
    return out;
  }
  static bool unpackLengths(std::string_view in, uint16_t* at, size_t n) {
    size_t i = 0;
    while (!in.empty()) {
      const auto c = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      if (c < 0x80) {
        if (i >= n) return false;
        at[i++] = c;
      } else if (c < 0xC0) {
        if (in.empty() || i >= n) return false;
        at[i++] =
            static_cast<uint16_t>((((c & 0x3Fu) << 8) | static_cast<unsigned char>(in[0])) + 0x80u);
        in.remove_prefix(1);
      } else if (c == 0xC0) {
        if (in.size() < 2 || i >= n) return false;
        const auto v = static_cast<uint16_t>(static_cast<unsigned char>(in[0]) |
                                             (static_cast<unsigned>(in[1]) & 0xFFu) << 8);
        if (v == kUnknown) return false;
        at[i++] = v;
        in.remove_prefix(2);
      } else if (c == 0xC1) {
        if (i >= n) return false;
        at[i++] = kUnknown;
      } else if (c == 0xC2) {
        uint64_t run = 0;
        if (!getVarint(in, run) || run > n - i) return false;
        std::fill(at + i, at + i + run, kUnknown);
        i += run;
      } else {
        return false;
      }
    }
    return i == n;
  }

  struct SnapshotPart {
    uint64_t kind = 0;
    uint64_t span = 0;  // rowids from span * kSnapshotSpan
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t sum = 0;
    // Its row: a part that did not change since an earlier copy stays in that copy's row.
    uint64_t gen = 0;
    uint64_t row = 0;
  };
  struct SnapshotHeader {
    std::string version;  // the index's version (kSearchVersionKey): another is another index
    std::string index;
    std::string docs;
    int64_t seq = 0;
    std::vector<std::pair<std::string, int64_t>> kinds;
    std::vector<SnapshotPart> parts;
  };
  static std::string packHeader(const SnapshotHeader& h) {
    std::string out(kSnapshotMagic);
    putText(out, h.version);
    putText(out, h.index);
    putText(out, h.docs);
    putVarint(out, static_cast<uint64_t>(h.seq));
    putVarint(out, h.kinds.size());
    for (const auto& [name, number] : h.kinds) {
      putText(out, name);
      putVarint(out, static_cast<uint64_t>(number));
    }
    putVarint(out, h.parts.size());
    for (const SnapshotPart& p : h.parts)
      for (const uint64_t v : {p.kind, p.span, p.entries, p.bytes, p.sum, p.gen, p.row})
        putVarint(out, v);
    const uint64_t sum = checksum(out);
    out.append(reinterpret_cast<const char*>(&sum), sizeof sum);
    return out;
  }
  static std::optional<SnapshotHeader> unpackHeader(std::string_view in) {
    if (in.size() < kSnapshotMagic.size() + sizeof(uint64_t) || !in.starts_with(kSnapshotMagic))
      return std::nullopt;
    uint64_t sum = 0;
    std::memcpy(&sum, in.data() + in.size() - sizeof sum, sizeof sum);
    in.remove_suffix(sizeof sum);
    if (checksum(in) != sum) return std::nullopt;
    in.remove_prefix(kSnapshotMagic.size());
    SnapshotHeader h;
    uint64_t seq = 0, nKinds = 0, nParts = 0;
    if (!getText(in, h.version) || !getText(in, h.index) || !getText(in, h.docs) ||
        !getVarint(in, seq) || !getVarint(in, nKinds) || nKinds > 255 || seq > uint64_t(INT64_MAX))
      return std::nullopt;
    h.seq = static_cast<int64_t>(seq);
    for (uint64_t i = 0; i < nKinds; ++i) {
      std::string name;
      uint64_t number = 0;
      if (!getText(in, name) || !getVarint(in, number) || number > 255) return std::nullopt;
      h.kinds.emplace_back(std::move(name), static_cast<int64_t>(number));
    }
    if (!getVarint(in, nParts) || nParts > (uint64_t{256} << 10)) return std::nullopt;
    for (uint64_t i = 0; i < nParts; ++i) {
      SnapshotPart p;
      for (uint64_t* v : {&p.kind, &p.span, &p.entries, &p.bytes, &p.sum, &p.gen, &p.row})
        if (!getVarint(in, *v)) return std::nullopt;
      if (p.kind > 255 || p.entries == 0 || p.entries > uint64_t(kSnapshotSpan) ||
          p.span >= uint64_t(kMostRowid / kSnapshotSpan) || p.row == 0 ||
          p.gen > uint64_t(INT64_MAX) || p.row > uint64_t(INT64_MAX))
        return std::nullopt;
      h.parts.push_back(p);
    }
    if (!in.empty()) return std::nullopt;
    return h;
  }
  static std::optional<std::string> versionOf(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key=?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kSearchVersionKey, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The header in use and its generation (0 and nothing: none; nothing at all: not readable).
  static std::optional<std::pair<int64_t, std::optional<SnapshotHeader>>> headerOf(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::pair<int64_t, std::optional<SnapshotHeader>>> out;
    if (sqlite3_prepare_v2(db,
                           "SELECT gen, data FROM search_figures WHERE part=0 ORDER BY gen DESC "
                           "LIMIT 1",
                           -1, &st, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) out.emplace(0, std::nullopt);
      if (rc == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 1));
        out.emplace(
            sqlite3_column_int64(st, 0),
            unpackHeader({bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 1))}));
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  // Loader thread, before anything else: the store's copy of the lengths, when there is one that
  // verifies, becomes what is kept (whole, of the state it names); false otherwise.
  bool loadSnapshot(sqlite3* db) {
    if (!db || sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    struct End {
      sqlite3* db;
      ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{db};
    const auto found = headerOf(db);
    if (!found || !found->second) return false;
    const SnapshotHeader& header = *found->second;
    if (header.seq <= 0 || header.kinds != kinds || versionOf(db) != std::optional(header.version))
      return false;
    std::vector<std::vector<uint16_t>> table;
    for (const SnapshotPart& p : header.parts) {
      if (std::none_of(kinds.begin(), kinds.end(),
                       [&](const auto& k) { return k.second == static_cast<int64_t>(p.kind); }))
        return false;
      if (p.kind >= table.size()) table.resize(p.kind + 1);
      const size_t end = p.span * kSnapshotSpan + p.entries;
      if (table[p.kind].size() < end) table[p.kind].resize(end, kUnknown);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM search_figures WHERE gen=?1 AND part=?2", -1, &st,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return false;
    }
    bool ok = true;
    for (const SnapshotPart& p : header.parts) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(p.gen));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(p.row));
      if (sqlite3_step(st) != SQLITE_ROW) {
        ok = false;
        break;
      }
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
      const std::string_view data(bytes ? bytes : "",
                                  static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      ok = data.size() == p.bytes && checksum(data) == p.sum &&
           unpackLengths(data, table[p.kind].data() + p.span * kSnapshotSpan, p.entries);
      if (!ok) break;
    }
    sqlite3_finalize(st);
    if (!ok) return false;
    for (std::vector<uint16_t>& known : table) {
      while (!known.empty() && known.back() == kUnknown) known.pop_back();
      known.shrink_to_fit();
    }
    std::lock_guard guard(mutex);
    if (stop.load()) return false;
    state = header.index;
    lengths = std::move(table);
    wordHits.clear();
    passed.clear();
    whole = true;
    lengthsDocs = header.docs;
    lengthsSeq = header.seq;
    snapshotState = header.index;
    snapshotsLoaded.fetch_add(1);
    return true;
  }

  // Loader thread: writes what is kept to the store as a new generation (see above), when it is
  // whole and can follow the log; false when it was not written. Only the parts that changed
  // since the copy in use are written: the others stay in their rows.
  bool writeSnapshot() {
    SnapshotHeader header;
    std::vector<std::string> parts;  // by index into header.parts; empty where one is kept
    std::string file;
    {
      std::vector<std::vector<uint16_t>> table;
      {
        std::lock_guard guard(mutex);
        if (!whole || lengthsSeq <= 0 || state.empty() || path.empty()) return false;
        header.index = state;
        header.docs = lengthsDocs;
        header.seq = lengthsSeq;
        header.kinds = kinds;
        table = lengths;
        file = path;
      }
      for (size_t kind = 0; kind < table.size(); ++kind) {
        const std::vector<uint16_t>& known = table[kind];
        for (size_t from = 0; from < known.size(); from += kSnapshotSpan) {
          const size_t n = std::min(known.size() - from, static_cast<size_t>(kSnapshotSpan));
          if (std::all_of(known.begin() + static_cast<ptrdiff_t>(from),
                          known.begin() + static_cast<ptrdiff_t>(from + n),
                          [](uint16_t v) { return v == kUnknown; }))
            continue;
          std::string data = packLengths(known.data() + from, n);
          header.parts.push_back({kind, from / kSnapshotSpan, n, data.size(), checksum(data)});
          parts.push_back(std::move(data));
        }
      }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      return false;
    }
    // Waits for the owner's writes (up to 2 s), not for a quit.
    sqlite3_busy_handler(
        db,
        [](void* self, int attempt) {
          if (static_cast<SearchCache*>(self)->stop.load() || attempt >= 2000) return 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 1;
        },
        this);
    // The store's own checkpoints copy the log into the file, as they do for its writes.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    // A kill loses no committed transaction under the write-ahead log; a power cut may lose the
    // latest, which leaves the previous copy.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    int64_t held = 0;
    // Runs `body` in a transaction that holds the write lock; false when it did not commit.
    auto inTransaction = [&](auto&& body) {
      if (stop.load(std::memory_order_relaxed)) return false;
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      const auto began = std::chrono::steady_clock::now();
      const bool done =
          body() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
      held += ns;
      int64_t longest = longestSnapshotHoldNs.load();
      while (ns > longest && !longestSnapshotHoldNs.compare_exchange_weak(longest, ns)) {
      }
      return done;
    };
    auto run = [&](const char* sql, auto&& bind) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
      }
      bind(st);
      const int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      return rc == SQLITE_DONE || rc == SQLITE_ROW;
    };
    // Every row of parts but those `keep` names, a few a transaction.
    auto removeOthers = [&](const SnapshotHeader* keep) {
      std::set<std::pair<int64_t, int64_t>> kept;
      if (keep)
        for (const SnapshotPart& p : keep->parts)
          kept.emplace(static_cast<int64_t>(p.gen), static_cast<int64_t>(p.row));
      std::vector<std::pair<int64_t, int64_t>> rows;
      {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT gen, part FROM search_figures WHERE part>0", -1, &st,
                               nullptr) != SQLITE_OK) {
          sqlite3_finalize(st);
          return false;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
          const std::pair<int64_t, int64_t> row{sqlite3_column_int64(st, 0),
                                                sqlite3_column_int64(st, 1)};
          if (!kept.contains(row)) rows.push_back(row);
        }
        sqlite3_finalize(st);
      }
      for (size_t i = 0; i < rows.size(); i += 8) {
        yieldToSearches();
        if (!inTransaction([&] {
              for (size_t j = i; j < std::min(rows.size(), i + 8); ++j)
                if (!run("DELETE FROM search_figures WHERE gen=?1 AND part=?2",
                         [&](sqlite3_stmt* st) {
                           sqlite3_bind_int64(st, 1, rows[j].first);
                           sqlite3_bind_int64(st, 2, rows[j].second);
                         }))
                  return false;
              return true;
            }))
          return false;
      }
      return true;
    };
    bool ok = false;
    const auto was = headerOf(db);
    if (was && removeOthers(was->second ? &*was->second : nullptr)) {
      const int64_t gen = was->first + 1;
      // A part as the copy in use holds it stays in its row.
      std::map<std::pair<uint64_t, uint64_t>, const SnapshotPart*> before;
      if (was->second)
        for (const SnapshotPart& p : was->second->parts) before[{p.kind, p.span}] = &p;
      // Kept only where its row still reads as named (another program may have changed it).
      sqlite3_stmt* read = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT data FROM search_figures WHERE gen=?1 AND part=?2", -1,
                             &read, nullptr) != SQLITE_OK) {
        sqlite3_finalize(read);
        read = nullptr;
      }
      auto intact = [&](const SnapshotPart& p) {
        if (!read) return false;
        sqlite3_reset(read);
        sqlite3_bind_int64(read, 1, static_cast<int64_t>(p.gen));
        sqlite3_bind_int64(read, 2, static_cast<int64_t>(p.row));
        if (sqlite3_step(read) != SQLITE_ROW) return false;
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read, 0));
        const std::string_view data(bytes ? bytes : "",
                                    static_cast<size_t>(sqlite3_column_bytes(read, 0)));
        return data.size() == p.bytes && checksum(data) == p.sum;
      };
      uint64_t rows = 0;
      for (size_t i = 0; i < header.parts.size(); ++i) {
        SnapshotPart& p = header.parts[i];
        const auto it = before.find({p.kind, p.span});
        if (it != before.end() && it->second->entries == p.entries &&
            it->second->bytes == p.bytes && it->second->sum == p.sum && intact(*it->second)) {
          p.gen = it->second->gen;
          p.row = it->second->row;
          parts[i].clear();
        } else {
          p.gen = static_cast<uint64_t>(gen);
          p.row = ++rows;
        }
      }
      sqlite3_finalize(read);
      ok = true;
      for (size_t i = 0; ok && i < parts.size();) {
        size_t bytes = 0;
        size_t end = i;
        while (end < parts.size() &&
               (end == i || bytes + parts[end].size() <= kSnapshotBytesPerCommit))
          bytes += parts[end++].size();
        if (bytes > 0) {
          yieldToSearches();
          ok = inTransaction([&] {
            for (size_t j = i; j < end; ++j)
              if (!parts[j].empty() &&
                  !run("INSERT INTO search_figures(gen, part, data) VALUES (?1, ?2, ?3)",
                       [&](sqlite3_stmt* st) {
                         sqlite3_bind_int64(st, 1, gen);
                         sqlite3_bind_int64(st, 2, static_cast<int64_t>(header.parts[j].row));
                         sqlite3_bind_blob(st, 3, parts[j].data(),
                                           static_cast<int>(parts[j].size()), SQLITE_STATIC);
                       }))
                return false;
            return true;
          });
        }
        i = end;
      }
      // The header in place of the last one, in one transaction: from here on it is the copy.
      std::string packed;
      ok = ok && inTransaction([&] {
             const std::optional<std::string> version = versionOf(db);
             if (!version) return false;
             header.version = *version;
             packed = packHeader(header);
             return run("DELETE FROM search_figures WHERE part=0", [](sqlite3_stmt*) {}) &&
                    run("INSERT INTO search_figures(gen, part, data) VALUES (?1, 0, ?2)",
                        [&](sqlite3_stmt* st) {
                          sqlite3_bind_int64(st, 1, gen);
                          sqlite3_bind_blob(st, 2, packed.data(), static_cast<int>(packed.size()),
                                            SQLITE_STATIC);
                        });
           });
      if (ok) removeOthers(&header);
    }
    sqlite3_close_v2(db);
    snapshotHoldNs.store(held);
    if (!ok) return false;
    snapshotsWritten.fetch_add(1);
    std::lock_guard guard(mutex);
    snapshotState = header.index;
    return true;
  }

  // Waits, under `guard` on the mutex, while the store's copy of the lengths is read at start.
  void awaitSnapshot(std::unique_lock<std::mutex>& guard) {
    if (!loadingSnapshot) return;
    done.wait_for(guard, kMostSnapshotWait, [&] { return !loadingSnapshot || stop.load(); });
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

}  // namespace norl
