/*
 * Groups the writes of many threads under one bulk store transaction, held in open_. add() opens
 * it when needed, writes one thread and calls flush() at the count or age limit; the destructor
 * flushes what is left. The age is checked only in add(), so an idle batch keeps the lock until
 * flush() or destruction.
 */
#include "providers/support/IngestBatch.h"

#include "core/util/Log.h"
#include "providers/support/ConversationWriter.h"

namespace norl {

IngestBatch::~IngestBatch() {
  try {
    flush();
  } catch (const std::exception& e) {
    Log::core.error("Cannot commit a batch of synced threads: %{public}s", e.what());
  }
}

std::optional<Conversation> IngestBatch::add(const SyncedThread& thread,
                                             const std::optional<std::string>& existingId) {
  return add(thread, existingId, {});
}

std::optional<Conversation> IngestBatch::add(const SyncedThread& thread,
                                             const std::optional<std::string>& existingId,
                                             const std::function<void(const Conversation&)>& also) {
  open();
  // The writer's own transaction becomes a savepoint inside the batch.
  std::optional<Conversation> written;
  if (also) {
    written = store_.transaction([&] {
      // Nothing here goes on after a store error: the thread's one savepoint is enough.
      const NorlStore::Covered covered = store_.cover();
      std::optional<Conversation> c = writer_.upsert(thread, existingId);
      if (c) also(*c);
      return c;
    });
  } else {
    written = writer_.upsert(thread, existingId);
  }
  // Reached only when the write did not throw, so a failed thread is not counted.
  ++count_;
  if (count_ >= limits_.threads || clock_.now() - openedAt_ >= limits_.open) flush();
  return written;
}

void IngestBatch::open() {
  if (open_) return;
  open_.emplace(store_.beginBulk());
  openedAt_ = clock_.now();
  count_ = 0;
  writer_.keepSenderRules();
}

void IngestBatch::flush() {
  if (!open_) return;
  // Moving from an optional leaves it engaged, hence the reset. State is cleared before the
  // commit: if that throws, the next add() starts a new batch.
  std::optional<NorlStore::Transaction> tx = std::move(open_);
  open_.reset();
  count_ = 0;
  ++commits_;
  writer_.forgetSenderRules();
  tx->commit();
}

}  // namespace norl
