/*
 * Keeps one token source and one quota throttle per account id and builds the mail and calendar
 * providers on top of them. Each provider is new, but what lies beneath it comes from the two
 * maps, so a token renewed for mail also serves calendar. The connector's callbacks reach the same
 * maps: a sign-in's token is primed into the account's source, and removal drops the entries. The
 * mutex is not recursive, so gmail and calendar call tokens and throttle without holding it.
 */
#include "providers/google/GoogleSessions.h"

#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/GoogleCalendarProvider.h"
#include "providers/google/GoogleOAuth.h"

namespace norl::google {

GoogleSessions::GoogleSessions(std::shared_ptr<HttpSession> session, GoogleEndpoints endpoints)
    : session_(std::move(session)), endpoints_(std::move(endpoints)) {}

GoogleSessions& GoogleSessions::shared() {
  static GoogleSessions* instance = new GoogleSessions();  // never released
  return *instance;
}

// The first call for an account settles its store, secrets and bundled client; later calls get
// that source and their own arguments are ignored until forget drops it.
std::shared_ptr<GoogleTokenSource> GoogleSessions::tokens(
    const std::string& accountId, NorlStore& store,
    std::shared_ptr<accounts::AccountSecretStoring> secrets, std::optional<GoogleClient> bundled) {
  std::lock_guard lock(mutex_);
  if (auto found = sources_.find(accountId); found != sources_.end()) return found->second;
  // Runs at each refresh, not here, so it reads the settings and secret of that moment. The store
  // is held by reference; secrets and bundled are copied in.
  auto client = [&store, secrets, bundled] {
    return GoogleClient::resolve(store.settings().googleClientId,
                                 secrets->get(Keychain::googleClientSecret()), bundled);
  };
  GoogleTokenSource::Credentials credentials;
  credentials.clientId = [client]() -> std::optional<std::string> {
    if (auto c = client()) return c->id;
    return std::nullopt;
  };
  credentials.clientSecret = [client]() -> std::optional<std::string> {
    if (auto c = client()) return c->secret;
    return std::nullopt;
  };
  const std::string item = Keychain::googleRefreshToken(accountId);
  credentials.refreshToken = [secrets, item] { return secrets->get(item); };
  auto source = std::make_shared<GoogleTokenSource>(accountId, session_, endpoints_,
                                                    std::move(credentials), SystemClock::shared(),
                                                    &QuotaThrottle::sleepUnlessStopped);
  sources_.emplace(accountId, source);
  return source;
}

std::shared_ptr<QuotaThrottle> GoogleSessions::throttle(const std::string& accountId) {
  std::lock_guard lock(mutex_);
  // A new account gets a null slot here, filled before the lock is released, so no caller is
  // handed a null throttle.
  auto& slot = throttles_[accountId];
  if (!slot) slot = std::make_shared<QuotaThrottle>(kGmailBudget, kGmailWindow);
  return slot;
}

std::shared_ptr<GmailProvider> GoogleSessions::gmail(
    const std::string& accountId, NorlStore& store,
    std::shared_ptr<accounts::AccountSecretStoring> secrets) {
  auto api = std::make_shared<const GoogleAPI>(session_, tokens(accountId, store, secrets),
                                               throttle(accountId), Log::mail,
                                               &QuotaThrottle::sleepUnlessStopped);
  return std::make_shared<GmailProvider>(accountId, std::move(api), endpoints_.gmail);
}

std::shared_ptr<GoogleCalendarProvider> GoogleSessions::calendar(
    const std::string& accountId, NorlStore& store,
    std::shared_ptr<accounts::AccountSecretStoring> secrets) {
  auto api = std::make_shared<const GoogleAPI>(session_, tokens(accountId, store, secrets), nullptr,
                                               Log::calendar, &QuotaThrottle::sleepUnlessStopped);
  return std::make_shared<GoogleCalendarProvider>(accountId, std::move(api), endpoints_.calendar);
}

// Providers made earlier hold their own pointers and go on using the old source and throttle; the
// next call for the same id starts new ones with no cached token.
void GoogleSessions::forget(const std::string& accountId) {
  std::lock_guard lock(mutex_);
  sources_.erase(accountId);
  throttles_.erase(accountId);
}

AccountConnector::GoogleSessionHooks GoogleSessions::hooks(
    NorlStore& store, std::shared_ptr<accounts::AccountSecretStoring> secrets) {
  AccountConnector::GoogleSessionHooks h;
  // Makes the source when the account has none yet, so providers built later find the sign-in's
  // token cached instead of refreshing at once.
  h.seed = [this, &store, secrets](const std::string& accountId, const GoogleSignInResult& r) {
    tokens(accountId, store, secrets)->prime(r.accessToken, r.expiresIn);
  };
  h.discoverCalendars = [this, secrets](const std::string& accountId, NorlStore& store) {
    (void)calendar(accountId, store, secrets)->discoverCalendars(store);
  };
  h.forget = [this](const std::string& accountId) { forget(accountId); };
  return h;
}

AccountConnector::GoogleSignIn GoogleSessions::signIn(std::shared_ptr<URLOpening> opener) {
  // The closure keeps opener alive but only borrows this object, which must outlive it.
  return [this, opener](const std::string& clientId, const std::optional<std::string>& secret,
                        const std::optional<std::string>& loginHint, std::stop_token stop) {
    return GoogleOAuth::signIn(clientId, secret, session_, endpoints_, loginHint,
                               GoogleOAuth::signInTimeout, *opener, std::move(stop));
  };
}

}  // namespace norl::google
