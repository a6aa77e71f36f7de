/*
 * Remembers, under one mutex, which version of a draft each agent last saw, and finds it again by
 * draft or by conversation.
 */
#include "agents/tools/SeenDrafts.h"

namespace norl {

void SeenDrafts::saw(const std::string& agentId, const Draft& draft) {
  const Seen seen{draft.version(), draft.updatedAt};
  std::lock_guard guard(mutex_);
  keep({agentId, "draft:" + draft.id}, seen);
  if (draft.conversationId) keep({agentId, "conversation:" + *draft.conversationId}, seen);
}

// The caller holds mutex_. A newer look replaces the version but leaves the key's place in order_,
// so age counts from when the key was added.
void SeenDrafts::keep(Key key, const Seen& seen) {
  auto it = seen_.find(key);
  if (it != seen_.end()) {
    if (seen.savedAt >= it->second.savedAt) it->second = seen;
    return;
  }
  seen_.emplace(key, seen);
  order_.push_back(std::move(key));
  // Capacity counts keys, and a draft in a conversation takes two. Both containers shrink together
  // to keep the same keys.
  while (order_.size() > capacity) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> SeenDrafts::find(const Key& key) const {
  std::lock_guard guard(mutex_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return std::nullopt;
  return it->second.version;
}

std::optional<std::string> SeenDrafts::draftVersion(const std::string& agentId,
                                                    const std::string& draftId) const {
  return find({agentId, "draft:" + draftId});
}

std::optional<std::string> SeenDrafts::conversationVersion(
    const std::string& agentId, const std::string& conversationId) const {
  return find({agentId, "conversation:" + conversationId});
}

}  // namespace norl
