#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // them, but has them read again, unless it is a state they were carried over from (`passed`).
  bool whole = false;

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
  // A state of the documents a search read that the facts are not of: most often that of the
  // store's own commit, which they follow a moment later; read again only when it lasts.
  std::string factsMissed;
  std::chrono::steady_clock::time_point factsMissedAt;
  static constexpr std::chrono::milliseconds kFactsCatchUp{250};
  // The store's own commits while the lengths are read whole (`busy`), for the table read to
  // follow them from the state it was read in: else it would be of a state long gone by the time
  // it is read, forgotten at the next commit and read again, over and over beside a writer.
  struct IndexCommit {
    std::string before;
    std::string after;
    std::vector<int64_t> rowids;
  };
  std::vector<IndexCommit> commitsWhileLoading;
  History factsPassed;  // of the documents, for the facts below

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
      factsPassed.add(commit.before, commit.rows);
    } else if (facts.state) {
      facts = RowFacts{};
      factsPassed.clear();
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
    if (state == now || passed.writtenSince(now)) return;
    if (whole) {
      reload = true;
      wake.notify_one();
      return;
    }
    state = now;
    lengths.clear();
    wordHits.clear();
    passed.clear();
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
    if (busy && w.before && after) commitsWhileLoading.push_back({*w.before, *after, w.rowids});
    if (!after || state != *w.before) {
      // The lengths being read follow it (see load); those kept stay those of their state.
      if (!busy) forget();
      return;
    }
    passed.add(std::move(state), w.rowids);
    state = *after;
    wordHits.clear();
    forgetLengths(w.rowids);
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
      commitsWhileLoading.clear();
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
      std::lock_guard guard(mutex);
      commitsWhileLoading.clear();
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
      // What committed since the read began: followed where the states chain up.
      for (IndexCommit& commit : commitsWhileLoading) {
        if (commit.before != state) continue;
        forgetLengths(commit.rowids);
        passed.add(std::move(state), std::move(commit.rowids));
        state = std::move(commit.after);
      }
      commitsWhileLoading.clear();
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

}  // namespace norl
