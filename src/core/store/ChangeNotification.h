#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/NorlStore.h"

namespace norl {

namespace store_detail {

// The change notification's state, shared with posted tasks and subscriptions by weak
// reference so that neither keeps the store alive nor touches it once it is gone.
struct Notifier {
  explicit Notifier(MainQueue& q) : queue(q) {}

  MainQueue& queue;
  std::mutex mutex;
  std::set<std::string> pending;
  bool scheduled = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>> handlers;

  static void mark(const std::shared_ptr<Notifier>& self, std::string_view kind) {
    {
      std::lock_guard guard(self->mutex);
      self->pending.emplace(kind);
      if (self->scheduled) return;  // the kind rides with the post already scheduled
      self->scheduled = true;
    }
    std::weak_ptr<Notifier> weak = self;
    self->queue.postAfter(NorlStore::changeDelay, [weak] {
      if (auto notifier = weak.lock()) notifier->fire();
    });
  }

  void fire() {
    std::set<std::string> kinds;
    std::vector<std::pair<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>>> targets;
    {
      std::lock_guard guard(mutex);
      kinds.swap(pending);
      scheduled = false;
      targets.assign(handlers.begin(), handlers.end());
    }
    for (auto& [id, handler] : targets) {
      {
        std::lock_guard guard(mutex);
        if (!handlers.contains(id)) continue;  // cancelled by an earlier handler
      }
      (*handler)(kinds);
    }
  }
};

}  // namespace store_detail

}  // namespace norl
