#include "core/store/Connections.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "core/store/Checkpoints.h"
#include "core/store/Layout.h"
#include "core/store/search/IndexPages.h"
#include "core/store/search/Ranking.h"
#include "core/util/Log.h"
#include "core/util/Memory.h"

namespace norl {

namespace store_detail {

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

NorlStore::FileLayers& fileLayers() {
  static NorlStore::FileLayers layers;
  return layers;
}

int waitWhileBusy(void* arg, int attempt) {
  auto& wait = *static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    const std::chrono::milliseconds limit(wait.limitMillis->load());
    wait.until = now + limit;
    if (wait.askedAt) {
      const std::chrono::steady_clock::time_point asked(
          std::chrono::steady_clock::duration(wait.askedAt->load()));
      const bool heldElsewhere = wait.gaveUpAt && wait.gaveUpAt->load() > wait.askedAt->load();
      wait.until = heldElsewhere ? asked + limit
                                 : std::max(asked + limit, now + std::min(limit, kBusyGrace));
    }
  }
  if (now >= wait.until) {
    if (wait.gaveUpAt) wait.gaveUpAt->store(now.time_since_epoch().count());
    return 0;
  }
  constexpr int kYields = 100;
  if (attempt < kYields)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(100) *
                                std::min(attempt - kYields + 1, 20));
  return 1;
}

void keepPlans(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
}

}  // namespace store_detail

using namespace store_detail;

void NorlStore::ConnectionDeleter::operator()(Connection* c) const {
  for (sqlite3_stmt* st : c->cache) sqlite3_finalize(st);
  sqlite3_close_v2(c->db);
  delete c;
}

// ---- Locking and the read connections ----

void NorlStore::acquire() const {
  if (holdsLock()) {
    // Taking it again never waits, for anyone.
    ++holdDepth_;
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  mutex_.lock();
  holdDepth_ = 1;
  lockAskedAt_.store(asked.time_since_epoch().count(), std::memory_order_relaxed);
  owner_.store(std::this_thread::get_id());
}

void NorlStore::release() const {
  if (--holdDepth_ > 0) return;
  owner_.store(std::thread::id());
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
    readerGate_->enter();
    std::lock_guard guard(poolMutex_);
    if (!idleReaders_.empty()) {
      ConnectionPtr c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return c;
    }
    ++readersOpen_;
  }
  ConnectionPtr c(new Connection{.db = nullptr, .busy = {&busyMillis_, {}}});
  if (sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_handler(c->db, &waitWhileBusy, &c->busy);
    // The pages one search read stay for the next, up to 32 MB (SQLite's default keeps 2 MB, so
    // a search of a large store read most of its pages again with a system call each). No mapping
    // of the file: read into the page cache, a page another program cut from the file is a short
    // read SQLite reports, where a mapped one ends the process; a mapping kept beside the
    // connection's own gained nothing measurable, and SQLite's own made searches beside a writer
    // several times slower, as it maps the file again after every commit (bench/README.md).
    sqlite3_exec(c->db, "PRAGMA cache_size=-32768;", nullptr, nullptr, nullptr);
    sqlite3_exec(c->db, "PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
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
  readerGate_->leave();
  readersFree_.release();
  return nullptr;
}

void NorlStore::checkin(ConnectionPtr c) const {
  {
    std::lock_guard guard(poolMutex_);
    idleReaders_.push_back(std::move(c));
  }
  readerGate_->leave();
  readersFree_.release();
}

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

}  // namespace norl
