#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/store/Checkpoints.h"
#include "core/store/Connections.h"
#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/search/People.h"
#include "core/store/search/Rebuild.h"
#include "core/store/search/SearchCache.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace norl {

namespace store_detail {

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

}  // namespace store_detail

using namespace store_detail;

// ---- Documents ----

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
    writeRebuiltSearchEntry(rowid, indexRowid, text, remove);
  } catch (...) {
    if (txDepth_ == 0) searchCache_->committed(db_);
    throw;
  }
  if (txDepth_ == 0) searchCache_->committed(db_);
}

void NorlStore::writePeople(int64_t rowid, const std::vector<std::string>& people, bool remove) {
  if (people.empty()) return;
  if (peopleIndexed_.load()) {
    Statement find = statement(Sql::personId);
    Statement add = statement(Sql::addPerson);
    Statement term = statement(Sql::addPersonTerm);
    Statement chunk = statement(Sql::personChunk);
    Statement put = statement(Sql::putPersonChunk);
    Statement drop = statement(Sql::dropPersonChunk);
    for (Statement* st : {&find, &add, &term, &chunk, &put, &drop})
      if (!st->ok()) throw StoreError::sqlite(st->error());
    writePeopleRows(
        {find.handle(), add.handle(), term.handle(), chunk.handle(), put.handle(), drop.handle()},
        rowid, people, remove, [&](sqlite3_stmt*) { throw StoreError::sqlite(find.error()); });
  }
  writeRebuiltPeople(rowid, people, remove);
}

// A stored document keeps its rowid, and its search entry is rewritten only when the text
// changed (replacing an FTS5 entry costs as much as writing two); a sync pass that saves what is
// already stored writes next to nothing. Both texts come from stored bytes: the entry's old text
// from the old bytes, which is exactly what it was made from.
void NorlStore::saveRow(std::string_view kind, const Row& row, const MemoryTexts& texts,
                        size_t index) {
  std::optional<int64_t> rowid;
  bool sameDocument = false;
  std::string oldText;
  // The index of participants, kept for conversations wherever it is or is being made.
  const bool people = kind == Conversation::kind &&
                      (peopleIndexed_.load() || (searchRebuild_ && searchRebuild_->people.find));
  std::vector<std::string> oldPeople;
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
      if (!sameDocument && people) oldPeople = peopleOfData(st.column(2));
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
  auto peopleOf = [&] {
    return texts.docs && texts.type == &typeTag<Conversation>
               ? store_detail::peopleOf(static_cast<const Conversation*>(texts.docs)[index])
               : store_detail::peopleOfData(row.data);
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
    if (people) {
      std::vector<std::string> terms = peopleOf();
      // Only who came or went: the map holds no dates.
      std::vector<std::string> gone, came;
      std::set_difference(oldPeople.begin(), oldPeople.end(), terms.begin(), terms.end(),
                          std::back_inserter(gone));
      std::set_difference(terms.begin(), terms.end(), oldPeople.begin(), oldPeople.end(),
                          std::back_inserter(came));
      writePeople(*rowid, gone, true);
      writePeople(*rowid, came, false);
    }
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
    if (people) writePeople(*rowid, peopleOf(), false);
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
  dropAllRebuiltSearchEntries();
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
    // And in the log of changes, which keeps the latest commits' only (see SearchCache).
    Statement log = statement(Sql::logDocsChange);
    const std::string packed = SearchCache::packRows(docs->rows);
    if (log.ok()) log.text(1, docs->after).blob(2, packed);
    if (log.ok() && docs->erased) sqlite3_bind_null(log.handle(), 2);
    runOrThrow(log);
    docs->seq = sqlite3_last_insert_rowid(db_);
    Statement trim = statement(Sql::trimDocsChanges);
    if (trim.ok()) trim.integer(1, docs->seq - SearchCache::kKeptChanges);
    runOrThrow(trim);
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
    if (diskFull_.load(std::memory_order_relaxed)) roomAgain();
    holdSearch_ = false;
    searchCache_->committed(db_, docs ? &*docs : nullptr);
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
    std::vector<std::string> people;
    {
      Statement st = statement(Sql::docRowid);
      if (!st.ok()) throw StoreError::sqlite(st.error());
      st.text(1, kind).text(2, id);
      const int rc = st.step();
      if (rc == SQLITE_ROW) {
        rowid = st.columnInt(0);
        text = searchTextOf(kind, st.column(1));
        if (kind == Conversation::kind) people = peopleOfData(st.column(1));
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
    if (rowid && !people.empty()) writePeople(*rowid, people, true);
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
    if (!st.ok()) {
      st.logFailure();
      return {};
    }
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

std::vector<NorlStore::ChildStamp> NorlStore::childStamps(std::string_view kind,
                                                          std::string_view parentId) const {
  return read([&](Connection& c) -> std::vector<ChildStamp> {
    Statement st = statement(c, Sql::childStamps);
    if (!st.ok()) return {};
    st.text(1, kind).text(2, parentId);
    std::vector<ChildStamp> out;
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW)
      if (const std::string_view data = st.column(1); !data.empty())
        out.push_back({std::string(st.column(0)), std::hash<std::string_view>{}(data)});
    // As rows() does: a part of the list must not pass for all of it.
    if (rc != SQLITE_DONE) {
      st.logFailure();
      return {};
    }
    return out;
  });
}

std::vector<std::string> NorlStore::childIds(std::string_view kind,
                                             std::string_view parentId) const {
  return read([&](Connection& c) -> std::vector<std::string> {
    Statement st = statement(c, Sql::childIds);
    if (!st.ok()) return {};
    st.text(1, kind).text(2, parentId);
    return st.rows();
  });
}

NorlStore::Page NorlStore::newestPage(std::string_view kind, std::optional<Place> after,
                                      int64_t limit) const {
  return read([&](Connection& c) {
    Page page;
    Statement st = statement(c, Sql::newestPage);
    if (!st.ok()) throw StoreError::sqlite(st.error());
    st.text(1, kind)
        .real(2, after ? after->sort : std::numeric_limits<double>::infinity())
        .integer(3, after ? after->row : std::numeric_limits<int64_t>::max())
        .integer(4, limit);
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) {
      page.last = Place{st.columnReal(1), st.columnInt(0)};
      page.data.emplace_back(st.column(2));
    }
    if (rc != SQLITE_DONE) {
      st.logFailure();
      throw StoreError::sqlite(st.error());
    }
    return page;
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

std::vector<Conversation> NorlStore::unsortedConversations(
    size_t most, const std::function<Take(const Conversation&)>& take) const {
  std::vector<Conversation> out;
  if (most == 0) return out;
  read([&](Connection& c) {
    Statement st = statement(c, Sql::unsorted);
    if (!st.ok()) return;
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) {
      std::optional<Conversation> conversation = decodeOne<Conversation>(st.column(0));
      if (!conversation) continue;
      const Take answer = take(*conversation);
      if (answer == Take::stop) return;
      if (answer == Take::no) continue;
      out.push_back(std::move(*conversation));
      if (out.size() >= most) return;
    }
    if (rc != SQLITE_DONE) st.logFailure();
  });
  return out;
}

std::vector<Conversation> NorlStore::draftableConversations() const {
  return conversationsBy(Sql::draftable);
}

std::vector<std::string> NorlStore::documentDataOfRows(std::string_view kind,
                                                       const std::vector<int64_t>& rows) const {
  const SearchCache::SearchUnderWay underWay(*searchCache_);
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
    if (peopleIndexed_.load())
      exec(
          "DELETE FROM search_people; DELETE FROM search_persons; DELETE FROM "
          "search_person_terms;");
    if (searchRebuild_ && searchRebuild_->people.find)
      exec(
          "DELETE FROM search_people_next; DELETE FROM search_persons_next; DELETE FROM "
          "search_person_terms_next;");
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

}  // namespace norl
