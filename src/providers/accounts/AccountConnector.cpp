/*
 * Signs mail accounts in, reconnects them and removes them with what was stored for them. Adding
 * and reconnecting share one path: the sign-in or login check runs first, then the secret is
 * stored, the account record saved or marked ok, and the registry told to forget the providers it
 * holds for that id. The store, the registry and the secrets are all keyed by the account id, so
 * an account found again by its address keeps its id. The local account stands in for this
 * computer's calendars only while there is no iCloud account, so adding or removing an iCloud
 * account also resets who serves them.
 */
#include "providers/accounts/AccountConnector.h"

#include <algorithm>

#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/GmailProvider.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/localcal/LocalCalendarBridge.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"

namespace norl {

namespace {

// Conversations one transaction of a removal deletes (about a tenth of a second of writes).
constexpr size_t kRemovalBatch = 200;

// The result is a view into the caller's text, so it must not outlive it. Line breaks stay, unlike
// with trimWhite.
std::string_view trimSpacesTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isWhite(char32_t c) {
  // Tab to carriage return and U+0085 are control characters, not separators, by Unicode category,
  // so the category test alone would miss them.
  const std::string_view cat = text::generalCategory(c);
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || cat == "Zs" || cat == "Zl" || cat == "Zp";
}

// Trimmed of white space and line breaks at both ends.
std::string trimWhite(std::string_view s) {
  // Decoding to code points first lets a multi-byte space, such as a no-break space, be removed
  // whole. Text that is all white space ends with b equal to e and gives an empty string.
  const std::u32string u = text::scalars(s);
  size_t b = 0, e = u.size();
  while (b < e && isWhite(u[b])) ++b;
  while (e > b && isWhite(u[e - 1])) --e;
  return text::fromScalars(std::u32string_view(u).substr(b, e - b));
}

// The last non-empty piece after "@".
std::string domainOf(std::string_view email) {
  std::string last;
  size_t pos = 0;
  while (pos <= email.size()) {
    const size_t at = email.find('@', pos);
    const std::string_view piece =
        email.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (!piece.empty()) last = std::string(piece);
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return last;
}

// Works on the first grapheme rather than the first byte, so a letter made of several bytes or
// with a combining mark is not split: "acme" becomes "Acme". Empty text has no second boundary and
// is returned as it is.
std::string upperFirst(const std::string& s) {
  const auto bounds = text::graphemeBoundaries(s);
  if (bounds.size() < 2) return s;
  return text::toUpper(s.substr(0, bounds[1])) + s.substr(bounds[1]);
}

}  // namespace

AccountConnector::AccountConnector(NorlStore& store, ProviderRegistry& registry, Services services)
    : store_(store), registry_(registry), services_(std::move(services)) {
  if (!services_.secrets) services_.secrets = std::make_shared<accounts::KeychainSecrets>();
  if (!services_.calendars) services_.calendars = &localcal::LocalCalendarBridge::store();
  if (!services_.clock) services_.clock = &SystemClock::shared();
  // The default check captures a copy of mailTrust and not the connector, so it does not depend on
  // this object's lifetime, and it keeps the value given at construction.
  if (!services_.icloudCheck)
    services_.icloudCheck = [trust = services_.mailTrust](const std::string& email,
                                                          const std::string& password,
                                                          const MailServer& server) {
      return imap::ICloudMailProvider::checkLogin(
          email, password,
          imap::ICloudMailProvider::defaultConnection(server.host, server.port, trust));
    };
}

AccountConnector::MailServer AccountConnector::mailServerOf(const Account& account) {
  // Host and port fall back separately, so an account that stores only a host is still reached on
  // the default port.
  return {account.imapHost.value_or(imap::ICloudMailProvider::imapHost),
          account.imapPort.value_or(imap::ICloudMailProvider::imapPort)};
}

// ---- labels and colours

std::string AccountConnector::defaultLabel(AccountKind kind, std::string_view email,
                                           const std::optional<std::string>& hostedDomain) {
  switch (kind) {
    case AccountKind::google: {
      if (hostedDomain) return "Work";
      const std::string domain = text::toLower(domainOf(email));
      return domain == "gmail.com" || domain == "googlemail.com" ? "Personal" : "Work";
    }
    case AccountKind::icloud:
      return "iCloud";
    case AccountKind::demo:
      return "Demo";
    case AccountKind::local:
      return std::string(localLabel);
  }
  // Reached only by a value outside the kinds above. With no default case, the compiler can warn
  // when a new kind is not handled.
  return "";
}

std::string AccountConnector::uniqueLabel(AccountKind kind, std::string_view email,
                                          const std::optional<std::string>& hostedDomain,
                                          const std::vector<Account>& existing) {
  const std::string base = defaultLabel(kind, email, hostedDomain);
  // Taken labels are held in lower case, so "work" blocks "Work". Accounts with this same address
  // are left out, so an account's own label does not count against it.
  std::set<std::string> taken;
  for (const auto& a : existing)
    if (a.email != email) taken.insert(text::toLower(a.label));
  if (!taken.count(text::toLower(base))) return base;
  const std::string domain = domainOf(email);
  std::string piece;
  size_t pos = 0;
  // Stops at the first non-empty part between dots, so "mail.acme.com" gives "mail" and a leading
  // dot is passed over.
  while (pos <= domain.size()) {
    const size_t dot = domain.find('.', pos);
    std::string p = domain.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!p.empty()) {
      piece = std::move(p);
      break;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (piece.empty()) return std::string(email);
  const std::string candidate = upperFirst(piece);
  if (!taken.count(text::toLower(candidate))) return candidate;
  return std::string(email);
}

// The colour follows from how many real accounts exist, wrapping round at the end of the list: the
// first account gets entry 0. Demo and local accounts are not counted, so having them does not
// shift the colours of the others.
AccountColor AccountConnector::nextColor(const std::vector<Account>& existing) {
  const size_t real =
      static_cast<size_t>(std::count_if(existing.begin(), existing.end(), [](const Account& a) {
        return a.kindOf != AccountKind::demo && a.kindOf != AccountKind::local;
      }));
  return kAllAccountColors[real % kAllAccountColors.size()];
}

// ---- shared steps

AccountConnector::Client AccountConnector::chooseGoogleClient(bool reconnecting) {
  // An id from Settings wins over the built-in one, and each id travels with the secret from its
  // own source, since a client id and secret only work as a pair. An id of nothing but spaces or
  // tabs counts as not set. The flag changes only the log text.
  const AppSettings settings = store_.settings();
  const auto storedSecret = services_.secrets->get(Keychain::googleClientSecret());
  if (settings.googleClientId) {
    const std::string_view id = trimSpacesTabs(*settings.googleClientId);
    if (!id.empty()) return Client{std::string(id), storedSecret};
  }
  if (services_.bundledGoogleClient)
    return Client{services_.bundledGoogleClient->id, services_.bundledGoogleClient->secret};
  Log::mail.error(
      reconnecting
          ? "Google reconnect without a client id: none in Settings and none built in"
          : "Google sign-in started without a client id: none in Settings and none built in");
  throw ProviderError::failed("Add the Google client id in Settings first");
}

void AccountConnector::leaveSampleMode() {
  // The setting is read first so that nothing is written when sample mode is already off.
  if (store_.settings().demoMode) store_.updateSettings([](AppSettings& s) { s.demoMode = false; });
}

void AccountConnector::forgetLocalCalendarServers() {
  // Which account serves this computer's calendars depends on the whole set of accounts, so every
  // candidate is forgotten: the local one and each iCloud one.
  registry_.forget(Account::localId);
  for (const auto& a : store_.all<Account>())
    if (a.kindOf == AccountKind::icloud) registry_.forget(a.id);
}

// ---- adding

Account AccountConnector::addGoogleAccount(const std::optional<std::string>& label,
                                           std::stop_token stop) {
  // Nothing is stored until the sign-in has returned, so a missing client id or a sign-in that
  // throws leaves the accounts as they were.
  const Client client = chooseGoogleClient(false);
  if (!services_.googleSignIn) throw ProviderError::failed("Google sign-in is not available");
  const google::GoogleSignInResult result =
      services_.googleSignIn(client.id, client.secret, std::nullopt, stop);
  // Read after the sign-in, which waits on the owner, so the match, the label and the colour rest
  // on the accounts as they are now.
  const auto accounts = store_.all<Account>();
  auto found = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) {
    return a.kindOf == AccountKind::google && a.email == result.email;
  });
  Account account;
  if (found != accounts.end()) {
    // Starting from the stored record keeps its id, colour and creation date, and with the id the
    // link to all mail already stored. The label changes only when a non-empty one was given.
    account = *found;
    account.status = AccountStatus::ok;
    account.statusDetail.reset();
    if (label && !label->empty()) account.label = *label;
  } else {
    const std::string name =
        label && !label->empty()
            ? *label
            : uniqueLabel(AccountKind::google, result.email, result.hostedDomain, accounts);
    account = Account(newId(), AccountKind::google, result.email, name, nextColor(accounts),
                      AccountStatus::ok, services_.clock->now());
  }
  // The token goes in before the record is saved: if storing it throws, no new account appears
  // without a way to sign in. The registry is told to forget the id only after both, so a provider
  // built next finds the new state.
  services_.secrets->set(result.refreshToken, Keychain::googleRefreshToken(account.id));
  if (services_.sessions.seed) services_.sessions.seed(account.id, result);
  store_.save(account);
  leaveSampleMode();
  registry_.forget(account.id);
  if (services_.sessions.discoverCalendars) {
    try {
      // A failure here is only logged, because the account is already saved and usable for mail.
      services_.sessions.discoverCalendars(account.id, store_);
    } catch (const std::exception& e) {
      Log::calendar.error("Calendar list failed right after sign-in for %{public}s: %{public}s",
                          account.id, e.what());
    }
  }
  return account;
}

Account AccountConnector::addICloudAccount(const std::string& emailIn,
                                           const std::string& appPassword,
                                           const std::optional<std::string>& label) {
  // The address is lower-cased because the search for an existing account below compares exactly.
  // The password is only trimmed, as its case matters.
  const std::string email = text::toLower(trimWhite(emailIn));
  const std::string password = trimWhite(appPassword);
  if (email.find('@') == std::string::npos)
    throw ProviderError::failed("Enter the full iCloud address");
  if (password.empty()) throw ProviderError::failed("Enter the app-specific password");
  if (!services_.icloudCheck) throw ProviderError::failed("iCloud mail is not available");
  const auto accounts = store_.all<Account>();
  auto found = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) {
    return a.kindOf == AccountKind::icloud && a.email == email;
  });
  // The password goes only to the server that account's mail is read from.
  const std::string user = services_.icloudCheck(
      email, password, mailServerOf(found != accounts.end() ? *found : Account{}));
  Account account;
  if (found != accounts.end()) {
    account = *found;  // a given label is not applied
  } else {
    const std::string name = label && !label->empty()
                                 ? *label
                                 : uniqueLabel(AccountKind::icloud, email, std::nullopt, accounts);
    account = Account(newId(), AccountKind::icloud, email, name, nextColor(accounts),
                      AccountStatus::ok, services_.clock->now());
  }
  account.status = AccountStatus::ok;
  account.statusDetail.reset();
  services_.secrets->set(password, Keychain::icloudPassword(account.id));
  // The login name that the check came back with is kept apart from the address, under a key that
  // ends in the account id, and reconnect refreshes the same key.
  store_.setValue(user, "imap.user:" + account.id);
  store_.save(account);
  leaveSampleMode();
  registry_.forget(account.id);
  // The local account exists only while no iCloud account does, the same rule ensureLocalAccount
  // keeps, so it gives way once this one is saved.
  if (store_.get<Account>(Account::localId)) store_.remove<Account>(Account::localId);
  // The oldest iCloud account serves this computer's calendars: whoever did before must rebuild.
  forgetLocalCalendarServers();
  return account;
}

// ---- this computer's calendars

bool AccountConnector::requestEventKitAccess() {
  const bool granted = localcal::LocalCalendarBridge::requestAccess(*services_.calendars);
  if (!granted) return false;
  // With an iCloud account present this yields nothing and no sync runs here. The return value
  // tells only whether access was granted, not whether a sync succeeded.
  if (auto local = ensureLocalAccount()) {
    for (const auto& provider : registry_.calendars(*local)) {
      // Caught for each provider, so one that fails does not keep the rest from syncing.
      try {
        provider->sync(store_, {});
      } catch (const std::exception& e) {
        Log::calendar.error("EventKit sync failed: %{public}s", e.what());
      }
    }
  }
  return granted;
}

std::optional<Account> AccountConnector::ensureLocalAccount() {
  // An empty result means either that an iCloud account already serves these calendars or that the
  // save below failed. Callers treat both as no local account to work with. Repeated calls are
  // harmless, as the fixed id gives back the existing record.
  for (const auto& a : store_.all<Account>())
    if (a.kindOf == AccountKind::icloud) return std::nullopt;
  if (auto existing = store_.get<Account>(Account::localId)) return existing;
  Account local(std::string(Account::localId), AccountKind::local, "", std::string(localLabel),
                AccountColor::icloud, AccountStatus::ok, services_.clock->now());
  try {
    store_.save(local);
  } catch (const std::exception& e) {
    Log::calendar.error("Could not create the On this computer account: %{public}s", e.what());
    return std::nullopt;
  }
  registry_.forget(Account::localId);
  return local;
}

void AccountConnector::migrateLocalCalendars() {
  // Does work only when calendars are stored under the local id with no account record to own
  // them. Creating the record is the whole move, since the calendars already carry that id. With
  // an iCloud account present nothing is created.
  if (store_.get<Account>(Account::localId)) return;
  if (store_.children<CalendarInfo>(Account::localId).empty()) return;
  if (ensureLocalAccount())
    Log::calendar.info("Moved this computer's calendars under the On this computer account");
}

// ---- removing and reconnecting

void AccountConnector::removeAccount(const std::string& id) {
  // This copy is still needed after the record is gone: its kind decides at the end whether the
  // calendars need a new server.
  const auto account = store_.get<Account>(id);
  if (!account) throw ProviderError::failed("Account not found");
  // Its sync ends first: a pass under way (a first sync of thousands of threads) would go on
  // storing conversations of an account that is no longer there.
  registry_.stopAccount(id);

  // Conversations go in batches, one transaction each: a conversation with its messages, drafts
  // and chips and what the writer and the providers kept for its thread and messages, so a
  // removal cut short leaves no half-removed conversation; between batches the store is free for
  // other writers, and those following it see a few large changes instead of thousands of small
  // ones. The account record goes last, so a removal cut short can be run again.
  // What the providers, the writer and sending keep in the key-value table names its owner after
  // the key's prefix: the account, or a message or calendar of it. Those go with the record,
  // whatever wrote them, as the families grow with the providers.
  std::set<std::string, std::less<>> named{id};
  // The set starts with the account id and collects the ids of conversations, messages, calendars
  // and drafts on the way, because after their deletion nothing in the store could list them for
  // the key-value clean-up.
  removeConversations(id, named);
  for (const auto& cal : store_.children<CalendarInfo>(id)) {
    named.insert(cal.id);
    store_.transaction([&] {
      store_.deleteChildren<Event>(cal.id);
      store_.remove<CalendarInfo>(cal.id);
      store_.setValue(std::nullopt, "gcal.full:" + cal.id);
    });
  }
  // The closing transaction covers leftovers and the record together, so a throw inside it keeps
  // the account and the removal can be repeated. Queued mail goes only if waiting, held or failed;
  // items in another status stay. removeConversations opens transactions of its own in here, so
  // the store has to allow nesting.
  store_.transaction([&] {
    for (const auto& d : store_.all<Draft>())
      if (d.accountId == id) {
        store_.remove<Draft>(d.id);
        named.insert(d.id);
      }
    for (const auto& o : store_.all<OutboxItem>())
      if (o.draft.accountId == id &&
          (o.status == OutboxStatus::waiting || o.status == OutboxStatus::held ||
           o.status == OutboxStatus::failed))
        store_.remove<OutboxItem>(o.id);
    // Whatever of the account was stored meanwhile goes with its record.
    removeConversations(id, named);
    forgetPendingChanges(store_, id);
    (void)store_.removeValuesNaming(named);
    // Marks of messages that went earlier without theirs (a sent copy merged by a later sync)
    // name no message left to tell whose they were.
    (void)store_.removeValuesWithoutDocument(MailIndex::bodyKey(""), Message::kind);
    store_.remove<Account>(id);
  });

  // Secrets go after the record, so a removal that fails earlier still leaves an account that can
  // sign in. Both names are removed whatever the account's kind, so one of them usually has
  // nothing stored.
  services_.secrets->remove(Keychain::googleRefreshToken(id));
  services_.secrets->remove(Keychain::icloudPassword(id));

  registry_.forget(id);
  if (services_.sessions.forget) services_.sessions.forget(id);
  if (account->kindOf == AccountKind::icloud) {
    // Another account may now serve this computer's calendars: the next oldest iCloud account, or
    // the local account when this was the last one and access was granted.
    forgetLocalCalendarServers();
    // Looks at the access already given and does not ask for it, so removing an account brings up
    // no permission request.
    if (services_.calendars->access() == localcal::CalendarAccess::fullAccess)
      (void)ensureLocalAccount();
  }
}

void AccountConnector::removeConversations(const std::string& id,
                                           std::set<std::string, std::less<>>& named) {
  // The list is read once, so conversations stored later are not in it; the second call, in the
  // closing transaction of removeAccount, picks those up. With 450 conversations the batches hold
  // 200, 200 and 50.
  const auto conversations = store_.children<Conversation>(id);
  for (size_t from = 0; from < conversations.size(); from += kRemovalBatch) {
    const size_t to = std::min(conversations.size(), from + kRemovalBatch);
    store_.transaction([&] {
      std::vector<std::string> messageIds;
      for (size_t i = from; i < to; ++i) {
        const Conversation& c = conversations[i];
        named.insert(c.id);
        for (const auto& m : store_.children<Message>(c.id)) {
          store_.remove<Message>(m.id);
          store_.setValue(std::nullopt, MailIndex::bodyKey(m.id));
          messageIds.push_back(m.id);
          named.insert(m.id);
        }
        store_.deleteChildren<Draft>(c.id);
        store_.deleteChildren<ContextChip>(c.id);
        store_.remove<Conversation>(c.id);
        // The thread key is built from the account id and the provider's thread id, not the
        // conversation id, so it is cleared here while the conversation is still at hand.
        store_.setValue(std::nullopt, MailIndex::threadKey(id, c.providerThreadId));
      }
      // The downloaded attachments go once their messages are gone for good.
      store_.afterCommit(
          [messageIds = std::move(messageIds)] { AttachmentFiles::removeFiles(messageIds); });
    });
  }
}

void AccountConnector::reconnect(const std::string& id, std::stop_token stop) {
  const auto account = store_.get<Account>(id);
  if (!account) throw ProviderError::failed("Account not found");
  // Run only after the checks of each kind have passed, so a failed reconnect leaves the old
  // status and detail in place.
  auto markOk = [&] {
    store_.update<Account>(id, [](Account& a) {
      a.status = AccountStatus::ok;
      a.statusDetail.reset();
    });
    registry_.forget(id);
  };
  switch (account->kindOf) {
    case AccountKind::demo:
    case AccountKind::local:
      markOk();
      return;
    case AccountKind::icloud: {
      // Tests the password already stored. A new one comes in through addICloudAccount, which
      // finds this account by its address and keeps its id.
      const auto password = services_.secrets->get(Keychain::icloudPassword(id));
      if (!password) throw ProviderError::needsSignIn("Enter the app-specific password again");
      if (!services_.icloudCheck) throw ProviderError::failed("iCloud mail is not available");
      const std::string user =
          services_.icloudCheck(account->email, *password, mailServerOf(*account));
      store_.setValue(user, "imap.user:" + id);
      markOk();
      return;
    }
    case AccountKind::google: {
      const Client client = chooseGoogleClient(true);
      if (!services_.googleSignIn) throw ProviderError::failed("Google sign-in is not available");
      // The address is passed along here, where adding an account passes none, but the result is
      // still compared, as the owner may pick another account.
      const auto result = services_.googleSignIn(client.id, client.secret, account->email, stop);
      // This must come before the token is stored, or another account's token would replace the
      // one under this id and its mail would be read into this account.
      if (result.email != account->email) {
        Log::mail.error("Reconnect signed in as another Google account");
        throw ProviderError::failed("You signed in as " + result.email + ". Sign in as " +
                                    account->email + ".");
      }
      services_.secrets->set(result.refreshToken, Keychain::googleRefreshToken(id));
      if (services_.sessions.seed) services_.sessions.seed(id, result);
      markOk();
      return;
    }
  }
}

}  // namespace norl
