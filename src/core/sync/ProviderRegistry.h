#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Account.h"
#include "core/models/AppSettings.h"
#include "core/sync/CalendarProvider.h"
#include "core/sync/MailProvider.h"
#include "core/sync/SourceProvider.h"

namespace norl {

// Hands out, and caches per account, the mail provider and the calendar providers of each
// account, and makes the list of source providers. Shared by the whole process.
class ProviderRegistry {
 public:
  using MailFactory = std::function<std::shared_ptr<MailProvider>(const Account&)>;
  using CalendarFactory =
      std::function<std::vector<std::shared_ptr<CalendarProvider>>(const Account&)>;
  using SourceFactory =
      std::function<std::vector<std::shared_ptr<SourceProvider>>(const AppSettings&)>;

  // Set once at start-up, before any provider is asked for; not guarded by the lock. The mail and
  // calendar factories run while the registry's lock is held: they must not call back into the
  // registry (the lock is not recursive) and should return quickly.
  MailFactory makeMail = [](const Account&) { return std::shared_ptr<MailProvider>(); };
  CalendarFactory makeCalendars = [](const Account&) {
    return std::vector<std::shared_ptr<CalendarProvider>>();
  };
  // Called directly by whoever needs the current sources; sources are not cached.
  SourceFactory makeSources = [](const AppSettings&) {
    return std::vector<std::shared_ptr<SourceProvider>>();
  };

  // Removes the files kept beside the store for records it no longer holds (attachment files of
  // removed messages), and the marks left in it for them (body marks); the sync engine runs it
  // once after start, off the start-up path. Set once at start-up like the factories.
  std::function<void()> sweepFiles = [] {};

  // The account's mail provider, built on first use; a missing one is asked for again next time.
  [[nodiscard]] std::shared_ptr<MailProvider> mail(const Account& account);
  // The account's calendar providers, built on first use; an empty list is cached too.
  [[nodiscard]] std::vector<std::shared_ptr<CalendarProvider>> calendars(const Account& account);
  // Drops the account's cached providers, so the next request builds them from the current record.
  void forget(std::string_view accountId);

  // Ends the account's background work and waits for it, before its data is removed: the sync
  // engine installs what does so while it lives (see SyncEngine::stopAccount), under its own
  // address as owner, and takes it away as it goes. Without one nothing runs to stop.
  void setAccountStopper(const void* owner, std::function<void(const std::string&)> stopper);
  void clearAccountStopper(const void* owner);
  void stopAccount(const std::string& accountId);

 private:
  // Held while a stop runs, so its engine cannot go meanwhile.
  std::mutex stopperLock_;
  const void* stopperOwner_ = nullptr;
  std::function<void(const std::string&)> stopper_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<MailProvider>, std::less<>> mailCache_;
  std::map<std::string, std::vector<std::shared_ptr<CalendarProvider>>, std::less<>> calendarCache_;
};

}  // namespace norl
