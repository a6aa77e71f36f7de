#include "core/sync/ServicesChanged.h"

#include <vector>

namespace norl {

uint64_t ServicesChanged::subscribe(Handler handler) {
  std::lock_guard lock(shared_->mutex);
  const uint64_t id = shared_->next++;
  shared_->handlers.emplace(id, std::move(handler));
  return id;
}

void ServicesChanged::unsubscribe(uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  shared_->handlers.erase(id);
}

void ServicesChanged::post() {
  // The queued task holds the handler table, not this object, so it is safe after destruction.
  queue_.post([shared = shared_] {
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(shared->mutex);
      for (auto& [id, h] : shared->handlers) handlers.push_back(h);
    }
    for (auto& h : handlers) h();
  });
}

}  // namespace norl
