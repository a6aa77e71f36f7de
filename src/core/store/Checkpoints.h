#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A read holds its place in the log while it runs, and the log starts over only when no read
// does. Searches that always overlap (agents searching beside a sync) kept it from ever starting
// over, and it grew through every commit. Once the log is past the writer's bound, the
// checkpointer closes this gate: reads about to begin on the store's read connections wait a
// moment while those under way end and the log is copied whole, and the next write starts it
// over. The write connection never passes through it: the owner's writes do not wait for reads.
struct NorlStore::ReaderGate {
  // The longest a read waits at the gate, and the longest the gate waits for the reads under
  // way to end before it opens again without the log copied.
  static constexpr std::chrono::milliseconds kMostHeld{250};
  static constexpr std::chrono::milliseconds kMostDrain{100};
  // The longest the gate stays closed after the log was copied whole, for the writer to start
  // it over.
  static constexpr std::chrono::milliseconds kMostAfterCopy{100};

  // Before a read connection is handed out.
  void enter() {
    std::unique_lock guard(mutex);
    if (closed) changed.wait_for(guard, kMostHeld, [&] { return !closed; });
    ++reading;
  }
  // After it is given back. Wakes no one unless the gate waits for the last read: a signal can
  // block its caller until the woken thread has run.
  void leave() {
    std::lock_guard guard(mutex);
    if (--reading == 0 && closed) changed.notify_all();
  }
  // Closes the gate and waits for the reads under way to end: false, and the gate open again,
  // when they did not in time.
  bool close() {
    std::unique_lock guard(mutex);
    closed = true;
    if (changed.wait_for(guard, kMostDrain, [&] { return reading == 0; })) return true;
    closed = false;
    changed.notify_all();
    return false;
  }
  void open() {
    std::lock_guard guard(mutex);
    closed = false;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int reading = 0;  // read connections handed out
  bool closed = false;
};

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

  // Past kWalWriterFrames the log is copied whole behind the reader gate (see ReaderGate), and
  // reads go on for at least kGateEvery before it closes again; twice as long after each time
  // it did not start the log over (a long read, or one outside the gate, holds the log), up to
  // kGateMostEvery.
  static constexpr std::chrono::milliseconds kGateEvery{100};
  static constexpr std::chrono::milliseconds kGateMostEvery{3200};

  Checkpointer(std::string path, ReaderGate& gate) : path(std::move(path)), gate(gate) {}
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
    if (frames < before) {
      self.startedOver.fetch_add(1, std::memory_order_release);
      if (self.gateClosed.load(std::memory_order_acquire)) {
        std::lock_guard guard(self.mutex);
        self.wake.notify_one();
      }
    }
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
    if (frames >= (bulk ? kWalRestartFrames : kWalWriterFrames)) {
      // The log did not start over where it should have: reads may be keeping it.
      std::lock_guard guard(self.mutex);
      if (!self.failed) {
        self.restart = true;
        if (!self.thread.joinable())
          self.thread = startThread(ThreadPriority::normal, [&self] { self.run(); });
        self.wake.notify_one();
      }
    }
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
    std::chrono::steady_clock::time_point gated{};
    std::chrono::milliseconds gateEvery = kGateEvery;
    for (;;) {
      bool checkpoint = false;
      bool writeBack = false;
      bool startOver = false;
      {
        std::unique_lock guard(mutex);
        wake.wait(guard, [&] { return stop || wanted || flush || restart; });
        if (stop) break;
        checkpoint = std::exchange(wanted, false);
        writeBack = std::exchange(flush, false);
        startOver = std::exchange(restart, false);
      }
      if (startOver && std::chrono::steady_clock::now() - gated >= gateEvery) {
        const uint64_t starts = startedOver.load(std::memory_order_acquire);
        gateClosed.store(true, std::memory_order_release);
        if (gate.close()) {
          bool whole = false;
          {
            // No read of this process is in the log now; a commit made meanwhile is copied by
            // the next pass, the last of them usually finding the log whole.
            std::lock_guard pass(running);
            for (int round = 0; round < 3 && !whole; ++round) {
              int logged = 0, copied = 0;
              if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                            &copied) != SQLITE_OK)
                break;
              whole = copied >= logged;
            }
          }
          // A write under way began before the log was copied whole, so it cannot start the log
          // over; its commit copies what it added (the log is past the writer's bound) and the
          // write after it starts the log over, unless a read began in the log meanwhile. A log
          // another reader still holds (another program's) is not waited for.
          if (whole) {
            std::unique_lock guard(mutex);
            wake.wait_for(guard, ReaderGate::kMostAfterCopy, [&] {
              return stop || startedOver.load(std::memory_order_acquire) != starts;
            });
          }
          gate.open();
          checkpoint = false;
        }
        gateClosed.store(false, std::memory_order_release);
        gated = std::chrono::steady_clock::now();
        gateEvery = startedOver.load(std::memory_order_acquire) != starts
                        ? kGateEvery
                        : std::min(gateEvery * 2, kGateMostEvery);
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
  ReaderGate& gate;
  std::atomic<uint64_t> commits{0};  // see NorlStore::commitCount
  std::atomic<bool> bulk{false};     // the commit under way is a bulk transaction's
  std::atomic<int> logFrames{0};     // the log's frames after the last commit, 0 once copied
  std::atomic<int> lastFrames{0};    // the log's frames after the last commit, as SQLite gave them
  std::atomic<int> askedAt{0};       // the log's frames when a checkpoint was last asked
  std::atomic<int> flushedAt{0};     // the log's frames when its writing out was last asked
  std::atomic<uint64_t> startedOver{0};  // the commits that found the log started over
  std::atomic<bool> gateClosed{false};   // the checkpointer waits for the log to start over
  std::mutex running;                    // held for each checkpoint of either connection
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;  // all guarded by mutex
  bool flush = false;
  bool restart = false;  // the log is past its bound: copy it whole behind the gate
  bool stop = false;
  bool failed = false;  // no connection: the writer checkpoints as it always did
  std::thread thread;
};

}  // namespace norl
