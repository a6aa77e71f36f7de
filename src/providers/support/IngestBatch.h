#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "providers/support/SyncedThread.h"

namespace norl {

class ConversationWriter;

// Writes synced threads many to a transaction, for bulk ingest (a first sync, a backfill): the
// open batch commits after `threads` threads or once it has been open for `open`, whichever comes
// first. Each thread stays all-or-nothing inside the batch, so a crash loses no committed thread
// and leaves no half thread. While a batch is open the calling thread holds the store's write
// lock (other threads' reads go on, their writes wait), so call flush() before waiting on
// anything. One thread only.
class IngestBatch {
 public:
  struct Limits {
    // Each commit writes the pages its rows touched anew (ids are random, so a few hundred
    // threads touch most leaves of the id indexes) and a segment of the search index: fewer,
    // larger commits cost a fifth less writer time than 200-thread ones. The time limit is what
    // bounds how long the lock is held.
    size_t threads = 1000;
    std::chrono::milliseconds open{500};
  };

  IngestBatch(ConversationWriter& writer, NorlStore& store, Limits limits,
              const Clock& clock = SystemClock::shared())
      : writer_(writer), store_(store), limits_(limits), clock_(clock) {}
  IngestBatch(ConversationWriter& writer, NorlStore& store)
      : IngestBatch(writer, store, Limits{}) {}
  // Commits what is open; a failure is logged (those threads are then not stored).
  ~IngestBatch();
  IngestBatch(const IngestBatch&) = delete;
  IngestBatch& operator=(const IngestBatch&) = delete;

  // Writes the thread into the open batch (opening one when none is), as
  // ConversationWriter::upsert does, then commits the batch when it is full or old enough. A
  // thread that fails is undone alone and its error thrown; the batch stays open.
  std::optional<Conversation> add(const SyncedThread& thread,
                                  const std::optional<std::string>& existingId = std::nullopt);
  // As add(), and then also(conversation) inside the thread's own savepoint, so that the
  // caller's records of the thread (its own index entries) stand or fall with it.
  std::optional<Conversation> add(const SyncedThread& thread,
                                  const std::optional<std::string>& existingId,
                                  const std::function<void(const Conversation&)>& also);

  // Opens a batch when none is open, as add() would: what the caller reads from here until its
  // add() is read under the same lock as the write, so no other thread's write comes between.
  void open();

  // Commits the open batch, if any. Throws StoreError; the batch's threads are then not stored.
  void flush();

  // Threads written into the open batch and not yet committed.
  [[nodiscard]] size_t pending() const noexcept { return count_; }
  // Batches committed so far (tried: a failed commit counts too).
  [[nodiscard]] size_t commits() const noexcept { return commits_; }
  [[nodiscard]] ConversationWriter& writer() const noexcept { return writer_; }

 private:
  ConversationWriter& writer_;
  NorlStore& store_;
  Limits limits_;
  const Clock& clock_;
  std::optional<NorlStore::Transaction> open_;
  Date openedAt_{};
  size_t count_ = 0;
  size_t commits_ = 0;
};

}  // namespace norl
