#pragma once

// Saves the Activity entries of agents' reads, and when an agent was last seen, on a thread of its
// own, the entries queued at that moment in one transaction, so a read never waits on the store's
// one write connection (a sync or another agent's change may hold it) and sixteen agents reading
// do not queue behind each other's entries. Entries keep the date they were made with; the store
// orders Activity by it.
//
// After a batch it waits a moment (`gap`) before the next: every commit makes each of the store's
// read connections drop its page cache at its next read, so a commit per agent call had every
// search read its pages afresh. Agents reading at once then cost a few commits a second.
//
// A batch the store does not take (another program holds its write lock, the disk is full, the
// data folder is away) is kept and tried again a moment later, up to `mostKept` writes; beyond
// that the oldest go, counted. One log line says when saving starts to fail, one when it works
// again, with how many saves failed and how many writes were dropped meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/models/ActivityEntry.h"

namespace norl {

class NorlStore;

class ReadRecorder {
 public:
  // The most queued writes one batch makes, so a long backlog does not hold the write connection
  // from the store's other writers for long.
  static constexpr size_t batchLimit = 256;
  // The least time between the starts of two batches, unless a flush or stopping waits for them.
  static constexpr std::chrono::milliseconds defaultGap{250};
  // How long a batch the store did not take waits before it is tried again.
  static constexpr std::chrono::milliseconds retryDelay{1000};
  // The most writes kept for another try.
  static constexpr size_t mostKept = 10000;

  // The store must outlive the recorder.
  explicit ReadRecorder(NorlStore& store, std::chrono::milliseconds gap = defaultGap);
  // Saves everything still queued, then stops.
  ~ReadRecorder();
  ReadRecorder(const ReadRecorder&) = delete;
  ReadRecorder& operator=(const ReadRecorder&) = delete;

  // Queues the entry and returns at once; a failed save is only logged.
  void record(ActivityEntry entry);
  // Queues setting the agent's lastSeenAt (nothing when the record is gone by then); a failed
  // save is only logged.
  void seen(std::string agentId, Date at);
  // Returns once everything queued before the call has been saved (or its save failed), and
  // what was kept from failed saves has been tried once more, paused or not. Must not be called by
  // a thread holding the store's lock, which the saving thread waits for.
  void flush();
  // The entries recorded and not saved yet (queued, being saved, or kept for another try), in the
  // order they were recorded: what a reader of Activity adds to what the store holds, without
  // waiting for the save.
  [[nodiscard]] std::vector<ActivityEntry> unsaved() const;
  // While paused, what is queued is saved only by flush() and on stopping: tests use it to catch a
  // read whose entry is not saved yet.
  void pause();
  void resume();

 private:
  struct Seen {
    std::string agentId;
    Date at;
  };
  using Item = std::variant<ActivityEntry, Seen>;

  void push(Item item);
  void run();
  // Whether the store took the batch.
  bool save(const std::vector<Item>& batch);
  // Keeps a batch the store did not take for another try (guarded by mutex_).
  void keep(std::vector<Item> batch);

  NorlStore& store_;
  const std::chrono::milliseconds gap_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // entries arrived, or stopping
  std::condition_variable saved_;   // a batch ended
  std::vector<Item> pending_;
  std::vector<Item> saving_;  // the batch being saved
  std::vector<Item> kept_;    // batches the store did not take, oldest first
  bool failing_ = false;      // the last save failed (only the saving thread uses these two)
  uint64_t failedSaves_ = 0;
  uint64_t dropped_ = 0;      // guarded by mutex_
  uint64_t attempts_ = 0;     // saves tried, guarded by mutex_
  bool retryWanted_ = false;  // a flush wants what was kept tried now; guarded by mutex_
  uint64_t recorded_ = 0;     // items ever queued
  uint64_t done_ = 0;         // items whose save ended
  uint64_t wanted_ = 0;       // items a flush waits for
  bool idle_ = false;         // the thread waits for entries (not for the gap to pass)
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace norl
