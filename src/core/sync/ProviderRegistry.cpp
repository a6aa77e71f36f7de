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

void ProviderRegistry::forget(std::string_view accountId) {
  std::lock_guard lock(lock_);
  if (auto it = mailCache_.find(accountId); it != mailCache_.end()) mailCache_.erase(it);
  if (auto it = calendarCache_.find(accountId); it != calendarCache_.end())
    calendarCache_.erase(it);
}

}  // namespace norl
