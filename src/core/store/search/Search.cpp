#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/models/Conversation.h"
#include "core/store/Connections.h"
#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/search/IndexPages.h"
#include "core/store/search/NewestEntries.h"
#include "core/store/search/Query.h"
#include "core/store/search/Ranking.h"
#include "core/store/search/Rebuild.h"
#include "core/store/search/SearchCache.h"
#include "core/store/search/UnboundedSearches.h"
#include "core/util/Log.h"

namespace norl {

using namespace store_detail;

namespace {

// Interrupts a statement once its caller asked it to stop, or once the search has run past its
// deadline or its share of steps and found a page of matches (`found` holds at least `enough`):
// a search past its budget still goes on until it has something to answer. Once cut (`stopped`:
// what it answers is the newest of its matches only), the reads that rank what it found
// (`finishing`) are left to end, bounded by the matches in hand.
struct SearchWatch {
  static constexpr int kStepsPerCheck = 1000;
  std::chrono::steady_clock::time_point deadline;
  uint64_t stepsLeft;  // 0: unbounded
  std::stop_token stop;
  std::stop_token closing;  // the store's (see NorlStore::stopSearches)
  bool stopped = false;
  bool over = false;  // past the deadline or the steps
  const std::vector<int64_t>* found = nullptr;
  size_t enough = 0;
  bool finishing = false;

  [[nodiscard]] bool stopAsked() const { return stop.stop_requested() || closing.stop_requested(); }
  static int check(void* self) {
    auto& w = *static_cast<SearchWatch*>(self);
    if (w.stopAsked()) return 1;
    if (w.finishing) return 0;
    if (!w.over && w.stepsLeft != 0) {
      if (w.stepsLeft <= kStepsPerCheck)
        w.over = true;
      else
        w.stepsLeft -= kStepsPerCheck;
    }
    if (!w.over && std::chrono::steady_clock::now() >= w.deadline) w.over = true;
    if (!w.over || (w.found && w.found->size() < w.enough)) return 0;
    w.stopped = true;
    return 1;
  }
};

thread_local bool unboundedSearches = false;

bool anyStatementUnderWay(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

// How many matches of a kind a search past its budget goes on to find before it answers.
constexpr size_t kMatchesPastBudget = 500;

}  // namespace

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
  cache.path = path_;
  cache.reload = true;
  cache.loadingSnapshot = true;
  cache.loader = std::thread([&cache, path = path_] { cache.run(path); });
}

void NorlStore::waitForSearchFigures() const {
  SearchCache& cache = *searchCache_;
  std::unique_lock guard(cache.mutex);
  if (!cache.keep.load()) return;
  cache.done.wait(guard, [&] {
    return cache.stop.load() ||
           (!cache.reload && !cache.busy && !cache.follow && !cache.following &&
            !cache.snapshotWanted && !cache.writingSnapshot);
  });
}

void NorlStore::saveSearchFigures() {
  SearchCache& cache = *searchCache_;
  {
    std::lock_guard guard(cache.mutex);
    if (!cache.keep.load()) return;
    cache.snapshotWanted = true;
    cache.wake.notify_one();
  }
  waitForSearchFigures();
}

NorlStore::SearchFiguresCounts NorlStore::searchFiguresCounts() const {
  const SearchCache& cache = *searchCache_;
  SearchFiguresCounts out;
  out.copiesLoaded = cache.snapshotsLoaded.load();
  out.copiesWritten = cache.snapshotsWritten.load();
  out.lengthsReadBySearches = cache.lengthsReadBySearches.load();
  out.longestCopyCommit = std::chrono::nanoseconds(cache.longestSnapshotHoldNs.load());
  out.lastCopyCommits = std::chrono::nanoseconds(cache.snapshotHoldNs.load());
  return out;
}

uint64_t NorlStore::searchFiguresReadWhole() const {
  return searchCache_->wholeReads.load();
}

UnboundedSearches::UnboundedSearches() : before_(std::exchange(unboundedSearches, true)) {}

UnboundedSearches::~UnboundedSearches() {
  unboundedSearches = before_;
}

bool UnboundedSearches::active() {
  return unboundedSearches;
}

void NorlStore::stopSearches() {
  searchesStop_.request_stop();
  // The index made again in the background stops with them (the next start goes on from its
  // place): its batches would otherwise keep the store's lock from the writes a quit still makes.
  if (searchRebuild_) searchRebuild_->thread.request_stop();
}

void NorlStore::setSearchBudget(SearchBudget budget) {
  searchMillis_ = budget.time.count();
  searchSteps_ = budget.steps;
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
    std::stop_token stop, WordEnds ends, bool* partial) const {
  std::vector<std::vector<int64_t>> out;
  for (const std::vector<SearchHit>& hits :
       searchHitsOf(kinds, query, limit, std::move(stop), false, ends, partial)) {
    out.emplace_back();
    out.back().reserve(hits.size());
    for (const SearchHit& hit : hits) out.back().push_back(hit.row);
  }
  return out;
}

namespace {

// The index's pages a word's lists are read from: a page by its rowid, and the page a segment's
// term after `term` begins on, each of those looked up once (the same for every kind).
template <class Statement>
struct IndexPageReads {
  Statement& page;
  Statement& next;
  std::map<std::pair<int64_t, std::string>, int64_t> nextTermPages{};

  std::optional<std::string_view> block(int64_t rowid) {
    page.reset();
    page.integer(1, rowid);
    if (page.step() != SQLITE_ROW) return std::nullopt;
    return page.column(0);
  }
  std::optional<int64_t> pageAfter(int64_t segment, const std::string& term) {
    const auto known = nextTermPages.find({segment, term});
    if (known != nextTermPages.end()) return known->second;
    next.reset();
    next.integer(1, segment).blob(2, term);
    const int rc = next.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::nullopt;
    const int64_t at = rc == SQLITE_ROW ? next.columnInt(0) >> 1 : 0;
    nextTermPages.emplace(std::pair{segment, term}, at);
    return at;
  }
};

// The facts kept of rows (see SearchCache::RowFacts) where they are of the state the connection
// reads, of a later one the store's own commits carried them to, or of an earlier one the log of
// changes leads from (the rows written between, into `written`, are then to be looked up): its
// own read transaction must be open, on a connection that cannot write (a write transaction's
// own rows are forgotten only when it commits).
template <class Cache, class Statement>
bool factsServe(sqlite3* db, Cache& cache, Statement&& stateRead,
                std::unordered_set<int64_t>& written) {
  // None kept: being read, or asked for already.
  if (!cache.facts.state || sqlite3_db_readonly(db, "main") != 1 || !stateRead.ok()) return false;
  stateRead.text(1, kDocsStateKey);
  const int rc = stateRead.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  const std::string now = rc == SQLITE_ROW && !stateRead.columnIsNull(0)
                              ? std::string(stateRead.column(0))
                              : std::string();
  if (cache.facts.state == now) return true;
  if (std::optional<std::unordered_set<int64_t>> since = cache.factsPassed.writtenSince(now)) {
    written = std::move(*since);
    return true;
  }
  // Brought to it in the background meanwhile.
  cache.askFacts();
  if (std::optional<std::vector<int64_t>> since = Cache::changedSince(db, cache.facts.seq, now)) {
    written.insert(since->begin(), since->end());
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::optional<double>> NorlStore::sortKeysOfRows(std::string_view kind,
                                                             const std::vector<int64_t>& rows,
                                                             std::stop_token stop) const {
  const SearchCache::SearchUnderWay underWay(*searchCache_);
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
      std::unordered_set<int64_t> written;
      const bool kept = number > 0 && factsServe(c.db, cache, statement(c, Sql::getValue), written);
      for (size_t i = 0; i < rows.size(); ++i) {
        const uint8_t known = kept && !written.contains(rows[i]) ? cache.facts.kindOf(rows[i]) : 0;
        if (known == number)
          out[i] = cache.facts.sort[static_cast<size_t>(rows[i])];
        else if (known == 0)
          unknown.push_back(i);
      }
    }
    if (unknown.empty()) return;
    {
      std::vector<int64_t> ahead;
      for (const size_t i : unknown) ahead.push_back(rows[i]);
      searchCache_->prefetchFacts(ahead);
    }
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
  const SearchCache::SearchUnderWay underWay(*searchCache_);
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
      std::unordered_set<int64_t> written;
      const bool kept = number > 0 && factsServe(c.db, cache, statement(c, Sql::getValue), written);
      const Facts& f = cache.facts;
      auto kindHere = [&](int64_t row) -> uint8_t {
        return written.contains(row) ? 0 : f.kindOf(row);
      };
      for (size_t i = 0; i < rows.size(); ++i) {
        if (!kept || kindHere(rows[i]) == 0) {
          unknown.push_back(i);
          continue;
        }
        const uint32_t parent = f.parent[static_cast<size_t>(rows[i])];
        if (parent == Facts::kNoParent) continue;
        const uint8_t parentKindHere =
            parent == Facts::kUnresolved || parent == Facts::kAmbiguous ? 0 : kindHere(parent);
        if (parentKindHere == number)
          out[i] = RowSort{parent, f.sort[parent]};
        else if (parentKindHere == 0)
          unknown.push_back(i);
        // Else the only document of the parent's id among the searchable kinds is of another kind.
      }
    }
    if (unknown.empty()) return;
    {
      std::vector<int64_t> ahead;
      for (const size_t i : unknown) ahead.push_back(rows[i]);
      searchCache_->prefetchFacts(ahead, parentKind);
    }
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
    std::stop_token stop, bool lookUp, WordEnds ends, bool* partial) const {
  const SearchCache::SearchUnderWay underWay(*searchCache_);
  std::vector<std::vector<SearchHit>> out(kinds.size());
  if (partial) *partial = false;
  const std::vector<std::string> words = queryWords(query);
  if (words.empty() || limit <= 0 || stop.stop_requested() || searchesStop_.stop_requested())
    return out;
  const WordEnd end = ends == WordEnds::asTyped ? WordEnd::asTyped : WordEnd::open;
  // The words' prefix phrases: what the search means, and what the weight of a lone word that
  // decides a near tie is read for.
  const std::string match = matchExpression(words, end);
  const bool unbounded = UnboundedSearches::active();
  SearchWatch watch{
      unbounded ? std::chrono::steady_clock::time_point::max()
                : std::chrono::steady_clock::now() + std::chrono::milliseconds(searchMillis_),
      unbounded ? 0 : searchSteps_.load(), std::move(stop), searchesStop_.get_token()};
  const bool single = words.size() == 1;
  // The weights are the whole index's, the same for every kind: counted once for all of them.
  MatchCollector collector;
  collector.leaveOutIdf = single;
  // What the kinds' searches ask the index (see searchPlan).
  std::string expression = match;
  // The state of the index the search sees, when the cache may serve it (see SearchCache).
  std::optional<std::string> indexState;
  SearchCache& cache = *searchCache_;
  // The entries the search reads itself where the lengths kept are of an earlier state.
  std::optional<SearchCache::Ahead> lengthsAhead;
  // The store's copy of the lengths was still being read when the search began (see
  // SearchCache::loadSnapshot): a search with many matches waits for it.
  bool copyLoading = false;

  // The text lengths of matches (rowids falling) that earlier searches of this state of the
  // index read, and the indexes into rowids of those still to read.
  auto knownLengths = [&](int64_t first, const std::vector<int64_t>& rowids,
                          std::vector<double>& lengths, std::vector<size_t>& unknown) {
    lengths.assign(rowids.size(), 0.0);
    unknown.clear();
    std::unique_lock guard(cache.mutex, std::defer_lock);
    const std::vector<uint16_t>* known = nullptr;
    // Entries written since the state the search reads, when the lengths are of a later one.
    std::unordered_set<int64_t> written;
    if (indexState) {
      guard.lock();
      const auto number = static_cast<size_t>(first / kSearchKindStep);
      if (number < cache.lengths.size()) {
        if (cache.state == *indexState) {
          known = &cache.lengths[number];
        } else if (std::optional<std::unordered_set<int64_t>> since =
                       cache.passed.writtenSince(*indexState)) {
          known = &cache.lengths[number];
          written = std::move(*since);
        } else if (lengthsAhead && cache.state == lengthsAhead->base) {
          known = &cache.lengths[number];
          written = lengthsAhead->entries;
        }
      }
    }
    for (size_t i = 0; i < rowids.size(); ++i) {
      const int64_t at = rowids[i] - first;
      if (known && at >= 0 && at < static_cast<int64_t>(known->size()) &&
          !written.contains(rowids[i]) &&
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
    std::unordered_set<int64_t> written;
    if (cache.state != *indexState) {
      std::optional<std::unordered_set<int64_t>> since = cache.passed.writtenSince(*indexState);
      if (!since) return;
      written = std::move(*since);
    }
    const auto number = static_cast<size_t>(first / kSearchKindStep);
    if (number >= cache.lengths.size()) cache.lengths.resize(number + 1);
    std::vector<uint16_t>& known = cache.lengths[number];
    for (const size_t i : read) {
      const int64_t at = rowids[i] - first;
      if (at < 0 || at >= SearchCache::kMostRowid || !(lengths[i] < SearchCache::kUnknown) ||
          written.contains(rowids[i]))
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
  // Words whose lists the budget cut short, read together from the newest (see below): by kind
  // number, the matches (rowids falling) and their words' occurrences (words per match).
  bool newestWalk = false;
  std::map<int64_t, std::pair<std::vector<int64_t>, std::vector<double>>> newestTogether;
  bool directStopped = false;
  // A single word's newest matches of each kind read from the pages (see readNewestOfWord): by
  // kind number, rowids falling with the word's occurrences.
  std::map<int64_t, std::vector<std::pair<int64_t, uint32_t>>> newestOfWord;
  // Several words' newest matches of each kind read from the ends of their lists, where
  // earlier searches counted some of them (see below): by kind number, the matches (rowids
  // falling) and their words' occurrences (words per match); and every word's count.
  bool everyFromEnds = false;
  std::vector<int64_t> everyCounted;
  std::map<int64_t, std::pair<std::vector<int64_t>, std::vector<double>>> newestOfEvery;

  // Why the search failed, when a read of it did: the first error met. A stop by the budget or
  // by the caller is none (see SearchWatch).
  std::string failure;
  auto failed = [&](Connection& c) {
    if (!failure.empty() || watch.stopAsked()) return;
    const int code = sqlite3_errcode(c.db);
    failure = code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE
                  ? "the search index does not read back whole"
                  : sqlite3_errmsg(c.db);
  };

  auto searchKind = [&](Connection& c, int64_t first) -> std::vector<SearchHit> {
    collector.rowids.clear();
    collector.frequencies.clear();
    bool complete = false;
    bool cut = false;  // the budget ended the walk of matches: only the newest are in hand
    const int64_t number = first / kSearchKindStep;
    if (directStopped) return {};
    if (newestWalk) {
      if (const auto it = newestTogether.find(number); it != newestTogether.end()) {
        collector.rowids = it->second.first;
        collector.frequencies = it->second.second;
      }
      complete = true;
      cut = true;
    } else if (everyFromEnds) {
      if (const auto it = newestOfEvery.find(number); it != newestOfEvery.end()) {
        collector.rowids = it->second.first;
        collector.frequencies = it->second.second;
      }
      complete = true;
    } else if (direct && single) {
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
        // Past the budget, this kind's walk goes on until it has a page of matches; cut there,
        // what it found is ranked to the end.
        const bool cutBefore = watch.stopped;
        watch.stopped = false;
        watch.finishing = false;
        watch.found = &collector.rowids;
        watch.enough = std::min<size_t>(static_cast<size_t>(limit), kMatchesPastBudget);
        int rc = SQLITE_ROW;
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        watch.found = nullptr;
        cut = watch.stopped && rc == SQLITE_INTERRUPT && !watch.stopAsked();
        watch.finishing = cut;
        watch.stopped = cutBefore || cut;
        complete = (rc == SQLITE_DONE || cut) &&
                   collector.frequencies.size() == collector.rowids.size() * collector.words;
        if (cut) st.reset();
      }
    }
    // The matches are in hand: ranking them is bounded by their number, budget or not.
    watch.finishing = true;
    std::vector<double> lengths;
    std::vector<size_t> unknown;
    std::vector<int64_t> toRead;
    std::vector<double> readNow;
    std::vector<int64_t> crossed;  // the rows a pass over the size table crossed
    std::vector<double> crossedLengths;
    if (complete && copyLoading && collector.rowids.size() >= SearchCache::kLeastPrefetched) {
      std::unique_lock guard(cache.mutex);
      cache.awaitSnapshot(guard);
      copyLoading = false;
      lengthsAhead = cache.enter(*indexState, c.db);
    }
    if (complete) {
      knownLengths(first, collector.rowids, lengths, unknown);
      toRead.reserve(unknown.size());
      for (const size_t i : unknown) toRead.push_back(collector.rowids[i]);
    }
    if (complete) cache.lengthsReadBySearches.fetch_add(toRead.size());
    if (complete) cache.prefetchLengths(toRead);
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
    // Cut short, the answer is the newest matches found, ranked among themselves.
    if (cut && scored.size() > static_cast<size_t>(limit)) {
      std::nth_element(scored.begin(), scored.begin() + limit, scored.end(),
                       [](const Scored& a, const Scored& b) { return a.rowid > b.rowid; });
      scored.resize(static_cast<size_t>(limit));
    }
    // Best score first; equal scores in rising rowid, the order in which a ranking in SQL
    // meets them. The best limit+1 in order, so the last one kept is compared with the next.
    auto better = [](const Scored& a, const Scored& b) {
      return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
    };
    const auto kept = std::min<size_t>(scored.size(), static_cast<size_t>(limit));
    const auto sorted = std::min(scored.size(), kept + 1);
    // The best `sorted` chosen in linear time, then put in order: a heap of them over tens of
    // thousands of matches cost more than the rest of the ranking. No two are equal.
    auto order = [&] {
      const auto end = scored.begin() + static_cast<std::ptrdiff_t>(sorted);
      if (end != scored.end()) std::nth_element(scored.begin(), end, scored.end(), better);
      std::sort(scored.begin(), end, better);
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
    if (!complete) failed(c);
    std::vector<SearchHit> hits;
    if (complete && !lookUp) {
      hits.resize(kept);
      for (size_t i = 0; i < kept; ++i) hits[i].row = scored[i].rowid - first;
    } else if (complete) {
      Statement st = statement(c, Sql::hitOfRowid);
      // The ranking has read from this read's snapshot by now.
      const bool memo = c.memo.serves(c.db);
      // A stop ends the lookups too: its caller drops what they find.
      if (!st.ok()) failed(c);
      if (st.ok())
        for (size_t i = 0; i < kept && !watch.stopAsked(); ++i) {
          const int64_t rowid = scored[i].rowid - first;
          if (memo)
            if (const auto it = c.memo.hits.find(rowid); it != c.memo.hits.end()) {
              hits.push_back(it->second);
              continue;
            }
          st.integer(1, rowid);
          const int rc = st.step();
          if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            failed(c);
            break;
          }
          if (rc == SQLITE_ROW && !st.columnIsNull(0)) {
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
    sqlite3_progress_handler(c.db, SearchWatch::kStepsPerCheck, &SearchWatch::check, &watch);
    // A stop reaches FTS5 inside one step of its own too (reading a common word's whole list of
    // matches runs no step of the statement, only reads of pages, which an interrupt ends), which
    // a quit waited for. Only on a read connection with nothing else under way, which the
    // interrupt would end as well (never the writer's transaction).
    auto interrupt = [db = c.db] { sqlite3_interrupt(db); };
    std::optional<std::stop_callback<decltype(interrupt)>> onStop;
    std::optional<std::stop_callback<decltype(interrupt)>> onClosing;
    if (sqlite3_db_readonly(c.db, "main") == 1 && !anyStatementUnderWay(c.db)) {
      onStop.emplace(watch.stop, interrupt);
      onClosing.emplace(watch.closing, interrupt);
    }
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
            copyLoading = cache.loadingSnapshot;
            lengthsAhead = cache.enter(*indexState, c.db);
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
        words, end,
        [&](const std::string& from, const std::string& to,
            int64_t most) -> std::optional<std::vector<std::string>> {
          if (segments)
            if (std::optional<std::vector<std::string>> terms = fromPages(from, to, most))
              return terms;
          allFromPages = false;
          return fromTable(from, to, most);
        },
        segments.has_value());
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
    // A phrase of plain words alone is read so too, with its tokens' positions, where its terms
    // are all found on the pages: FTS5 would walk every rowid that holds all its tokens to find
    // the newest that hold them in a row, which for common words is most of both lists.
    std::optional<std::vector<std::vector<std::string>>> phrase;
    if (single && !fromPagesOnly && segments && indexState && allFromPages && totals &&
        totals->first > 0)
      if (std::optional<std::vector<std::string>> tokens = phraseTokens(words.front(), end);
          tokens && tokens->size() > 1) {
        phrase.emplace();
        for (size_t i = 0; i + 1 < tokens->size() && phrase; ++i) {
          const std::string& token = (*tokens)[i];
          if (fromPages(token, token + '\0', 1))
            phrase->push_back({token});
          else
            phrase.reset();
        }
        std::optional<std::vector<std::string>> terms;
        if (phrase)
          terms = wordTerms(
              tokens->back(),
              [&](const std::string& from, const std::string& to, int64_t most) {
                return fromPages(from, to, most);
              },
              kMostPageTerms);
        if (terms) {
          phrase->push_back({tokens->back()});
          phrase->back().insert(phrase->back().end(), terms->begin(), terms->end());
        } else {
          phrase.reset();
        }
      }
    if ((fromPagesOnly || phrase) && single) {
      // A single word or phrase: only its newest matches of each kind, read from the end of its
      // lists.
      ListRead read = ListRead::unreadable;
      Statement page = statement(c, Sql::indexBlock);
      Statement next = statement(c, Sql::segmentNextTerm);
      IndexPageReads<Statement> reads{page, next};
      if (page.ok() && next.ok())
        for (size_t k = 0; k < kinds.size(); ++k) {
          const auto entry = searchKinds_.find(kinds[k]);
          if (entry == searchKinds_.end()) continue;
          const int64_t first = entry->second.number * kSearchKindStep;
          std::vector<std::pair<int64_t, uint32_t>>& found = newestOfWord[entry->second.number];
          found.clear();
          auto take = [&](int64_t rowid, uint64_t occurrences) {
            found.emplace_back(rowid, static_cast<uint32_t>(std::min<uint64_t>(
                                          occurrences, std::numeric_limits<uint32_t>::max())));
            return static_cast<int64_t>(found.size()) <= searchRankedMatches;
          };
          if (phrase) {
            read = readNewestOfPhrase(
                *phrase, places, *segments, leaves,
                [&](int64_t rowid) { return reads.block(rowid); },
                [&](int64_t segment, const std::string& term) {
                  return reads.pageAfter(segment, term);
                },
                [&] { return SearchWatch::check(&watch) != 0; }, first, first + kSearchKindStep - 1,
                take);
            if (read != ListRead::done) break;
            continue;
          }
          read = readNewestOfWord(
              prefixTerm.empty() ? plan.termsOfWord.front() : prefixTerm, places, *segments, leaves,
              [&](int64_t rowid) { return reads.block(rowid); },
              [&](int64_t segment, const std::string& term) {
                return reads.pageAfter(segment, term);
              },
              [&] { return SearchWatch::check(&watch) != 0; }, first, first + kSearchKindStep - 1,
              take, termIndex);
          if (read != ListRead::done) break;
        }
      // Cut by the budget, the matches are walked by FTS5 instead, which finds the newest first.
      directStopped = read == ListRead::stopped && watch.stopAsked();
      watch.stopped = false;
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
      // Where an earlier search of this state counted some of the words, only the others' lists
      // are read whole (for their counts), and each kind's newest matches are read from the ends
      // of the lists, every word stepping to the rowids the others hold: a common word's whole
      // list is most of such a search's time, the newest matches a small part of it.
      std::vector<int64_t>& counted = everyCounted;
      counted.assign(words.size(), -1);
      if (indexState && plan.wordParts.size() == words.size()) {
        std::lock_guard guard(cache.mutex);
        if (cache.state == *indexState)
          for (size_t w = 0; w < words.size(); ++w)
            if (const auto it = cache.wordHits.find(plan.wordParts[w]); it != cache.wordHits.end())
              counted[w] = it->second;
      }
      if (std::any_of(counted.begin(), counted.end(), [](int64_t n) { return n >= 0; })) {
        std::vector<std::vector<std::string>> uncounted;
        std::vector<size_t> uncountedWord;
        for (size_t w = 0; w < words.size(); ++w)
          if (counted[w] < 0) {
            uncounted.push_back(plan.termsOfWord[w]);
            uncountedWord.push_back(w);
          }
        Statement page = statement(c, Sql::indexBlock);
        Statement next = statement(c, Sql::segmentNextTerm);
        IndexPageReads<Statement> reads{page, next};
        bool readable = page.ok() && next.ok();
        if (readable && !uncounted.empty())
          readable = readWordLists(
                         *scratch->scratch, uncounted, places, *segments, leaves,
                         [&](int64_t rowid) { return reads.block(rowid); },
                         [&] { return SearchWatch::check(&watch) != 0; }) == ListRead::done;
        for (size_t i = 0; i < uncountedWord.size() && readable; ++i)
          counted[uncountedWord[i]] = scratch->scratch->words[i].hits;
        for (size_t k = 0; k < kinds.size() && readable; ++k) {
          const auto entry = searchKinds_.find(kinds[k]);
          if (entry == searchKinds_.end()) continue;
          const int64_t first = entry->second.number * kSearchKindStep;
          auto& [rowids, frequencies] = newestOfEvery[entry->second.number];
          rowids.clear();
          frequencies.clear();
          readable = readNewestOfEveryWord(
                         plan.termsOfWord, places, *segments, leaves,
                         [&](int64_t rowid) { return reads.block(rowid); },
                         [&](int64_t segment, const std::string& term) {
                           return reads.pageAfter(segment, term);
                         },
                         [&] { return SearchWatch::check(&watch) != 0; }, first,
                         first + kSearchKindStep - 1,
                         [&](int64_t rowid, const std::vector<std::vector<uint32_t>>& positions) {
                           rowids.push_back(rowid);
                           for (const std::vector<uint32_t>& ps : positions)
                             frequencies.push_back(static_cast<double>(ps.size()));
                           return static_cast<int64_t>(rowids.size()) <= searchRankedMatches;
                         }) == ListRead::done;
        }
        // Else read as if none were counted: a read the budget stopped stops again there.
        everyFromEnds = readable;
        if (!readable) newestOfEvery.clear();
        watch.stopped = false;
      }
      ListRead read = ListRead::unreadable;
      if (everyFromEnds) {
        read = ListRead::done;
      } else {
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
      directStopped = read == ListRead::stopped && watch.stopAsked();
      watch.stopped = false;
      // Cut by the budget before the lists were read whole, the words' entries are read together
      // from the newest, a stretch of rowids at a time (each twice the last), until each kind
      // has a page of matches: FTS5 would first merge every term of a word that begins more than
      // an expression holds, for the whole index, in a step no budget ends. The answer is the
      // newest matches ranked among themselves, its words weighed as often as they stood in the
      // stretches read.
      // So too where the lists did not read whole (as after some writers' segments) once the
      // deadline has passed: FTS5's merge would follow all the same.
      const bool pastDeadline = std::chrono::steady_clock::now() >= watch.deadline;
      if ((read == ListRead::stopped || (read == ListRead::unreadable && pastDeadline)) &&
          !watch.stopAsked()) {
        watch.finishing = true;  // the reads past the deadline are this answer's own
        const size_t enough = std::min<size_t>(static_cast<size_t>(limit), kMatchesPastBudget);
        Statement page = statement(c, Sql::indexBlock);
        Statement next = statement(c, Sql::segmentNextTerm);
        IndexPageReads<Statement> reads{page, next};
        bool readable = page.ok() && next.ok();
        std::vector<double> met(words.size(), 0.0);  // each word's documents in the stretches
        double stretches = 0;                        // the rowids they cover
        std::vector<std::vector<std::pair<int64_t, uint32_t>>> ofWord(words.size());
        for (size_t k = 0; k < kinds.size() && readable && !watch.stopAsked(); ++k) {
          const auto entry = searchKinds_.find(kinds[k]);
          if (entry == searchKinds_.end()) continue;
          const int64_t number = entry->second.number;
          const int64_t first = number * kSearchKindStep;
          Statement span = statement(c, Sql::rowidSpan);
          if (!span.ok() ||
              span.integer(1, first).integer(2, first + kSearchKindStep - 1).step() != SQLITE_ROW) {
            readable = false;
            break;
          }
          if (span.columnIsNull(0)) continue;
          const int64_t low = span.columnInt(0);
          int64_t top = span.columnInt(1);
          auto& [rowids, frequencies] = newestTogether[number];
          for (int64_t stretch = 4096;
               rowids.size() < enough && top >= low && readable && !watch.stopAsked();
               stretch *= 2) {
            const int64_t bottom = std::max(low, top - stretch + 1);
            for (size_t w = 0; w < words.size() && readable; ++w) {
              ofWord[w].clear();
              readable = readNewestOfWord(
                             plan.termsOfWord[w], places, *segments, leaves,
                             [&](int64_t rowid) { return reads.block(rowid); },
                             [&](int64_t segment, const std::string& term) {
                               return reads.pageAfter(segment, term);
                             },
                             [&] { return watch.stopAsked(); }, bottom, top,
                             [&](int64_t rowid, uint64_t occurrences) {
                               ofWord[w].emplace_back(
                                   rowid, static_cast<uint32_t>(std::min<uint64_t>(
                                              occurrences, std::numeric_limits<uint32_t>::max())));
                               return true;
                             }) == ListRead::done;
              met[w] += static_cast<double>(ofWord[w].size());
            }
            if (!readable) break;
            stretches += static_cast<double>(top - bottom + 1);
            // The rowids every word holds, newest first (each word's fall).
            std::vector<size_t> at(words.size(), 0);
            for (const auto& [rowid, occurrences] : ofWord.front()) {
              bool all = true;
              for (size_t w = 1; w < words.size() && all; ++w) {
                while (at[w] < ofWord[w].size() && ofWord[w][at[w]].first > rowid) ++at[w];
                all = at[w] < ofWord[w].size() && ofWord[w][at[w]].first == rowid;
              }
              if (!all) continue;
              rowids.push_back(rowid);
              frequencies.push_back(occurrences);
              for (size_t w = 1; w < words.size(); ++w)
                frequencies.push_back(ofWord[w][at[w]].second);
            }
            top = bottom - 1;
          }
        }
        if (readable && !watch.stopAsked()) {
          newestWalk = true;
          watch.stopped = true;
          const auto [rows, tokens] = *totals;
          collector.averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
          collector.idf.clear();
          for (size_t w = 0; w < words.size(); ++w) {
            const double hits =
                stretches > 0 ? std::min(1.0, met[w] / stretches) * static_cast<double>(rows) : 0;
            double idf = std::log((static_cast<double>(rows) - hits + 0.5) / (hits + 0.5));
            if (idf <= 0.0) idf = 1e-6;
            collector.idf.push_back(idf);
          }
          collector.words = collector.idf.size();
          collector.weighed = true;
        }
      }
      if (read == ListRead::done) {
        direct = !everyFromEnds;
        const auto [rows, tokens] = *totals;
        collector.averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
        collector.idf.clear();
        for (size_t w = 0; w < words.size(); ++w) {
          const int64_t hits = everyFromEnds ? everyCounted[w] : scratch->scratch->words[w].hits;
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
      if (everyFromEnds)
        for (size_t w = 0; w < words.size(); ++w) collector.wordHits[w] = everyCounted[w];
    }
    for (size_t k = 0; k < kinds.size() && !watch.stopAsked(); ++k)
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
    // Before the read transaction ends: an interrupt left set is cleared as the next statement
    // starts with none under way.
    onStop.reset();
    onClosing.reset();
    if (inTransaction) {
      Statement end = statement(c, Sql::endRead);
      if (end.ok()) end.step();
    }
    sqlite3_progress_handler(c.db, 0, nullptr, nullptr);
    // What it read may be pages of a file another program had cut short, zeros that would stay
    // in the connection's cache: read afresh by the next search.
    if (!failure.empty()) sqlite3_db_release_memory(c.db);
  });
  // What a stopped search found is incomplete: none of it.
  if (watch.stopAsked()) return std::vector<std::vector<SearchHit>>(kinds.size());
  std::string names;
  for (std::string_view kind : kinds) names += (names.empty() ? "" : ", ") + std::string(kind);
  if (!failure.empty()) {
    Log::core.error("A search of %{public}s failed: %{public}s", names, failure);
    throw StoreError::sqlite(failure);
  }
  if (watch.stopped) {
    size_t found = 0;
    for (const auto& hits : out) found += hits.size();
    Log::core.info(
        "A search of %{public}s ran past its budget: answered with %{public}s of the newest "
        "matches",
        names, std::to_string(found));
    if (partial) *partial = true;
  }
  return out;
}

}  // namespace norl
