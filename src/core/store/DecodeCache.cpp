/*
 * Keeps decoded values in one slot per document type, made on first use, each split by hash into
 * shards with their own mutex. A miss in find() leaves the caller to decode outside the lock, then
 * offer the result to keep().
 */
#include "core/store/DecodeCache.h"

#include <algorithm>

namespace norl {

// Texts round up, bytes round down: a capacity of 10 gives (10 + 7) / 8 = 2 per shard.
DecodeCache::DecodeCache(size_t capacity, size_t bytes)
    : shardCapacity_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)),
      shardBytes_(std::max<size_t>(1, bytes / kShards)) {}

DecodeCache::~DecodeCache() {
  for (auto& k : kept_) delete k.load();
}

size_t DecodeCache::nextTypeIndex() {
  static std::atomic<size_t> next{0};
  return next++;
}

DecodeCache::Kept* DecodeCache::keptFor(size_t type) {
  if (type >= kTypes) return nullptr;
  std::atomic<Kept*>& slot = kept_[type];
  if (Kept* k = slot.load(std::memory_order_acquire)) return k;
  auto made = std::make_unique<Kept>();
  Kept* expected = nullptr;
  // On a lost race the exchange puts the winner's pointer in expected, and made frees the spare.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
    return made.release();
  return expected;  // another thread made it first
}

std::shared_ptr<const void> DecodeCache::Kept::find(size_t hash, std::string_view data) {
  Shard& shard = shards[hash % kShards];
  std::lock_guard g(shard.mutex);
  const auto it = shard.byText.find(Probe{hash, data});
  return it != shard.byText.end() ? it->second : nullptr;
}

void DecodeCache::Kept::keep(size_t hash, std::string_view data, std::shared_ptr<const void> value,
                             size_t capacity, size_t bytes) {
  Shard& shard = shards[hash % kShards];
  decltype(shard.byText) dropped;  // freed after the lock is given back
  std::lock_guard g(shard.mutex);
  // Dropping the whole shard keeps this simple and bounded; what is read again comes back.
  if (shard.byText.size() >= capacity || shard.bytes + data.size() > bytes) {
    dropped.swap(shard.byText);
    shard.bytes = 0;
  }
  // Two threads can miss on the same text; the later insert changes nothing, so its bytes count
  // once.
  if (shard.byText.try_emplace(std::string(data), std::move(value)).second)
    shard.bytes += data.size();
}

}  // namespace norl
