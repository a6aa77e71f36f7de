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
  bool scheduled = false;  // a post after the burst's delay is on its way
  bool soon = false;       // a post without delay is on its way
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>> handlers;

  // at once: the owner's own change, which the window shows without waiting for a burst to end;
  // what else changed by then rides with it.
  static void mark(const std::shared_ptr<Notifier>& self, std::string_view kind, bool atOnce) {
    {
      std::lock_guard guard(self->mutex);
      self->pending.emplace(kind);
      // The kind rides with a post already on its way (a delayed one only when this may wait).
      if (self->soon || (self->scheduled && !atOnce)) return;
      (atOnce ? self->soon : self->scheduled) = true;
    }
    std::weak_ptr<Notifier> weak = self;
    auto task = [weak] {
      if (auto notifier = weak.lock()) notifier->fire();
    };
    if (atOnce)
      self->queue.post(std::move(task));
    else
      self->queue.postAfter(NorlStore::changeDelay, std::move(task));
  }

  void fire() {
    std::set<std::string> kinds;
    std::vector<std::pair<uint64_t, std::shared_ptr<NorlStore::ChangeHandler>>> targets;
    {
      std::lock_guard guard(mutex);
      kinds.swap(pending);
      // A delayed post still on its way after one at once finds nothing, or what came since.
      scheduled = false;
      soon = false;
      if (kinds.empty()) return;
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
