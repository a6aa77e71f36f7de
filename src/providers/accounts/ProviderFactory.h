#pragma once

#include <memory>

#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "providers/accounts/AccountSecretStoring.h"
#include "providers/google/GoogleSessions.h"
#include "providers/imap/NetSocket.h"
#include "providers/localcal/LocalCalendarStore.h"

namespace norl {

class NorlStore;

// Turns an account into the providers that serve it, through the registry's two factories.
// Nothing is built at install time; the registry builds on first request and caches per account.
// This computer's calendars are served once: by the oldest iCloud account, else by the local
// account.
class ProviderFactory {
 public:
  ProviderFactory() = delete;

  // The production entry: the keyring's secrets and this computer's calendar store.
  static void install(ProviderRegistry& registry, NorlStore& store);
  // Replaces the registry's mail and calendar factories (the closures hold the store, the secrets,
  // the calendar store and the Google sessions, which must outlive the registry's use of them).
  // A Google account's providers share the account's token source; only Gmail draws on its quota.
  // An IMAP account connects to its own host and ports (iCloud's when unset); mailTrust names the
  // authorities its servers' certificates must chain to (the system's when empty).
  static void install(ProviderRegistry& registry, NorlStore& store,
                      std::shared_ptr<accounts::AccountSecretStoring> secrets,
                      localcal::LocalCalendarStore& calendars, MainQueue& timerQueue,
                      google::GoogleSessions& sessions = google::GoogleSessions::shared(),
                      imap::TLSTrust mailTrust = {});

  // The id of the account that serves this computer's calendars: the oldest iCloud account, else
  // "local" when no iCloud account exists.
  [[nodiscard]] static std::string localCalendarsAccount(const std::vector<Account>& accounts);
};

}  // namespace norl
