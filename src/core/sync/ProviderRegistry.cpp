/*
 * Builds an account's providers on first request and hands the same objects to later callers until
 * they are forgotten. One lock spans lookup and building, so threads asking together share one
 * result. The stopper has its own lock because a stop waits for sync passes that may themselves be
 * asking for providers.
 */
#include "core/sync/ProviderRegistry.h"

namespace norl {

std::shared_ptr<MailProvider> ProviderRegistry::mail(const Account& account) {
  std::lock_guard lock(lock_);
  if (auto it = mailCache_.find(account.id); it != mailCache_.end()) return it->second;
  std::shared_ptr<MailProvider> made = makeMail(account);
  if (made)
    mailCache_[account.id] = made;
  else
    mailCache_.erase(account.id);
  return made;
}

std::vector<std::shared_ptr<CalendarProvider>> ProviderRegistry::calendars(const Account& account) {
  std::lock_guard lock(lock_);
  if (auto it = calendarCache_.find(account.id); it != calendarCache_.end()) return it->second;
  auto made = makeCalendars(account);
  calendarCache_[account.id] = made;
  return made;
}

// Callers still holding a provider keep it alive; only the cache's reference goes.
void ProviderRegistry::forget(std::string_view accountId) {
  std::lock_guard lock(lock_);
  if (auto it = mailCache_.find(accountId); it != mailCache_.end()) mailCache_.erase(it);
  if (auto it = calendarCache_.find(accountId); it != calendarCache_.end())
    calendarCache_.erase(it);
}

void ProviderRegistry::setAccountStopper(const void* owner,
                                         std::function<void(const std::string&)> stopper) {
  std::lock_guard lock(stopperLock_);
  stopperOwner_ = owner;
  stopper_ = std::move(stopper);
}

void ProviderRegistry::clearAccountStopper(const void* owner) {
  std::lock_guard lock(stopperLock_);
  // If A installs a stopper and then B does, A's later clear leaves B's in place.
  if (stopperOwner_ != owner) return;
  stopperOwner_ = nullptr;
  stopper_ = nullptr;
}

void ProviderRegistry::stopAccount(const std::string& accountId) {
  std::lock_guard lock(stopperLock_);
  // The lock is not recursive, so the stopper must not call back into these three methods.
  if (stopper_) stopper_(accountId);
}

}  // namespace norl
