/*
 * Collects the kinds of data that changed and hands them to the Notifier, which gathers a burst
 * into one post and calls the subscribed handlers. Inside a transaction the kinds wait in
 * pendingKinds_ until flushPendingKinds() marks them. Subscriptions hold the Notifier weakly, so
 * they may outlive it.
 */
#include "core/store/ChangeNotification.h"

#include "core/store/NorlStore.h"

namespace norl {

// ---- Change notification ----

void NorlStore::flushPendingKinds() {
  auto kinds = std::move(pendingKinds_);
  // A moved-from set has no promised content, hence the clear.
  pendingKinds_.clear();
  const bool atOnce = AheadLock::Scope::active();
  for (const auto& kind : kinds) store_detail::Notifier::mark(notifier_, kind, atOnce);
}

void NorlStore::changed(std::string_view kind) {
  // Inside a transaction the mark waits for the commit: a rolled-back change announces nothing.
  if (txDepth_ > 0) {
    pendingKinds_.insert(std::string(kind));
    return;
  }
  store_detail::Notifier::mark(notifier_, kind, AheadLock::Scope::active());
}

StoreSubscription NorlStore::subscribe(ChangeHandler handler) {
  std::lock_guard guard(notifier_->mutex);
  const uint64_t id = notifier_->nextId++;
  notifier_->handlers.emplace(id, std::make_shared<ChangeHandler>(std::move(handler)));
  return StoreSubscription(notifier_, id);
}

// Id 0 marks an empty subscription, since real ids start at 1.
StoreSubscription::StoreSubscription(StoreSubscription&& other) noexcept
    : notifier_(std::move(other.notifier_)), id_(std::exchange(other.id_, 0)) {}

StoreSubscription& StoreSubscription::operator=(StoreSubscription&& other) noexcept {
  if (this != &other) {
    cancel();
    notifier_ = std::move(other.notifier_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StoreSubscription::~StoreSubscription() {
  cancel();
}

// Cancelling does not wait for a handler already running, since fire() calls handlers unlocked.
void StoreSubscription::cancel() {
  if (auto notifier = notifier_.lock()) {
    std::lock_guard guard(notifier->mutex);
    notifier->handlers.erase(id_);
  }
  notifier_.reset();
  id_ = 0;
}

}  // namespace norl
