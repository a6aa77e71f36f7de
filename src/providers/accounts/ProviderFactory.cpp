/*
 * Chooses the mail and calendar providers for an account by its kind. install() only hands
 * closures to the registry, and a provider comes into being when the registry calls one of them:
 * the mail closure gives one provider or null, the calendar closure a list that may be empty. Both
 * turn to the same GoogleSessions for a Google account, and localCalendarsAccount() settles which
 * single account gets this computer's calendars.
 */
#include "providers/accounts/ProviderFactory.h"

#include "core/demo/DemoCalendarProvider.h"
#include "core/demo/DemoMailProvider.h"
#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/GoogleCalendarProvider.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/localcal/LocalCalendarBridge.h"
#include "providers/localcal/LocalCalendarProvider.h"
#include "providers/smtp/ICloudSMTP.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"

namespace norl {

void ProviderFactory::install(ProviderRegistry& registry, NorlStore& store) {
  install(registry, store, std::make_shared<accounts::KeychainSecrets>(),
          localcal::LocalCalendarBridge::store(), localcal::LocalCalendarBridge::timerQueue());
}

std::string ProviderFactory::localCalendarsAccount(const std::vector<Account>& accounts) {
  const Account* oldest = nullptr;
  // The comparison is strict, so when two iCloud accounts share a createdAt the one earlier in the
  // list wins. With iCloud accounts created at 300, 100 and 100, the second is picked.
  for (const auto& a : accounts)
    if (a.kindOf == AccountKind::icloud && (!oldest || a.createdAt < oldest->createdAt))
      oldest = &a;
  return oldest ? oldest->id : std::string(Account::localId);
}

void ProviderFactory::install(ProviderRegistry& registry, NorlStore& store,
                              std::shared_ptr<accounts::AccountSecretStoring> secrets,
                              localcal::LocalCalendarStore& calendars, MainQueue& timerQueue,
                              google::GoogleSessions& sessions, imap::TLSTrust mailTrust) {
  registry.sweepFiles = [&store] {
    AttachmentFiles::removeOrphans(store);
    MailIndex::removeMarksOfMissingMessages(store);
  };
  registry.makeMail = [&store, secrets, &sessions,
                       mailTrust](const Account& account) -> std::shared_ptr<MailProvider> {
    switch (account.kindOf) {
      case AccountKind::demo:
        return std::make_shared<DemoMailProvider>(account.id);
      case AccountKind::google:
        return sessions.gmail(account.id, store, secrets);
      case AccountKind::icloud: {
        // Holds the shared secrets and the secret's name, not the password: the lookup runs
        // whenever the provider calls this closure, which may be long after install() has
        // returned.
        auto password = [secrets, name = Keychain::icloudPassword(account.id)] {
          return secrets->get(name);
        };
        // Host and port fall back separately: an account with its own smtpHost but no smtpPort
        // gets that host with kDefaultPort.
        auto submission = std::make_shared<smtp::ICloudSMTP>(
            account.smtpHost.value_or(smtp::ICloudSMTP::kDefaultHost),
            account.smtpPort.value_or(smtp::ICloudSMTP::kDefaultPort), mailTrust);
        return std::make_shared<imap::ICloudMailProvider>(
            account.id, std::move(submission), std::move(password),
            imap::ICloudMailProvider::defaultConnection(
                account.imapHost.value_or(imap::ICloudMailProvider::imapHost),
                account.imapPort.value_or(imap::ICloudMailProvider::imapPort), mailTrust));
      }
      case AccountKind::local:
        return nullptr;  // the local account has no mail
    }
    return nullptr;
  };
  registry.makeCalendars = [&store, secrets, &sessions, &calendars,
                            &timerQueue](const Account& account) {
    std::vector<std::shared_ptr<CalendarProvider>> out;
    switch (account.kindOf) {
      case AccountKind::icloud:
      // The accounts are read from the store at each build, so the choice follows accounts added
      // or removed since install(). An account that is not the pick gets an empty list, which
      // keeps the same calendars from being served twice.
      case AccountKind::local: {
        // Newest first, as the rule was first written; the pick is the strictly earliest.
        if (localCalendarsAccount(store.all<Account>(true)) == account.id)
          out.push_back(localcal::LocalCalendarProvider::create(account.id, calendars, timerQueue));
        break;
      }
      case AccountKind::demo:
        out.push_back(std::make_shared<DemoCalendarProvider>(account.id));
        break;
      case AccountKind::google:
        out.push_back(sessions.calendar(account.id, store, secrets));
        break;
    }
    return out;
  };
}

}  // namespace norl
