#pragma once

// Saves the Activity entries of agents' reads on a thread of its own, everything queued at that
// moment in one transaction, so a read tool never waits on the store's one write connection (a
// sync or another agent's change may hold it) and sixteen agents reading do not queue behind each
// other's entries. Entries keep the date they were made with; the store orders Activity by it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/models/ActivityEntry.h"

namespace norl {

class NorlStore;

class ReadRecorder {
 public:
  // The most entries one transaction saves, so a long backlog does not hold the write connection
  // from the store's other writers for long.
  static constexpr size_t batchLimit = 256;

  // The store must outlive the recorder.
  explicit ReadRecorder(NorlStore& store);
  // Saves everything still queued, then stops.
  ~ReadRecorder();
  ReadRecorder(const ReadRecorder&) = delete;
  ReadRecorder& operator=(const ReadRecorder&) = delete;

  // Queues the entry and returns at once; a failed save is only logged.
  void record(ActivityEntry entry);
  // Returns once every entry queued before the call has been saved (or its save failed), paused
  // or not. Must not be called by a thread holding the store's lock, which the saving thread
  // waits for.
  void flush();
  // While paused, entries are saved only by flush() and on stopping: tests use it to catch a
  // read whose entry is not saved yet.
  void pause();
  void resume();

 private:
  void run();

  NorlStore& store_;
  std::mutex mutex_;
  std::condition_variable queued_;  // entries arrived, or stopping
  std::condition_variable saved_;   // a batch ended
  std::vector<ActivityEntry> pending_;
  uint64_t recorded_ = 0;  // entries ever queued
  uint64_t done_ = 0;      // entries whose save ended
  uint64_t wanted_ = 0;    // entries a flush waits for
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace norl
