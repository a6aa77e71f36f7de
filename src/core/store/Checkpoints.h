#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/util/ThreadPriority.h"

namespace norl {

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
          // At the process's priority whichever thread commits: the owner's writes wait on it.
          if (!self.thread.joinable())
            self.thread = startThread(ThreadPriority::normal, [&self] { self.run(); });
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
        if (!self.thread.joinable())
          self.thread = startThread(ThreadPriority::normal, [&self] { self.run(); });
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

}  // namespace norl
