#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "providers/accounts/AccountConnector.h"
#include "providers/accounts/AccountSecretStoring.h"
#include "providers/google/GoogleClient.h"
#include "providers/google/GoogleEndpoints.h"
#include "providers/google/GoogleTokenSource.h"
#include "providers/google/HttpSession.h"
#include "providers/google/QuotaThrottle.h"
#include "providers/google/URLOpening.h"

namespace norl {
class NorlStore;
}

namespace norl::google {

class GmailProvider;
class GoogleCalendarProvider;

// The per-account Google state every Google caller of one account shares: one token source (so
// one refresh at a time for mail, calendar and sign-in together) and one quota throttle (every
// Gmail request of the account draws on it). Entries are made on first need and live until the
// account is removed. Also the one HTTP session and the Google addresses.
class GoogleSessions {
 public:
  explicit GoogleSessions(std::shared_ptr<HttpSession> session = HttpSession::shared(),
                          GoogleEndpoints endpoints = {});

  // The process's instance over the shared session and Google's public hosts.
  static GoogleSessions& shared();

  // The account's token source. Its client id and secret are resolved at each refresh: the
  // Settings id with the keyring's "google.client.secret", else the built-in client; the refresh
  // token is the keyring item of the account. store and secrets must outlive the source.
  [[nodiscard]] std::shared_ptr<GoogleTokenSource> tokens(
      const std::string& accountId, NorlStore& store,
      std::shared_ptr<accounts::AccountSecretStoring> secrets,
      std::optional<GoogleClient> bundled = GoogleClient::bundled());
  // The account's Gmail quota: 3000 units a sliding minute.
  [[nodiscard]] std::shared_ptr<QuotaThrottle> throttle(const std::string& accountId);
  // The account's providers: Gmail charges the account's quota, Calendar does not; both share
  // its token source.
  [[nodiscard]] std::shared_ptr<GmailProvider> gmail(
      const std::string& accountId, NorlStore& store,
      std::shared_ptr<accounts::AccountSecretStoring> secrets);
  [[nodiscard]] std::shared_ptr<GoogleCalendarProvider> calendar(
      const std::string& accountId, NorlStore& store,
      std::shared_ptr<accounts::AccountSecretStoring> secrets);
  // Drops both entries of a removed account.
  void forget(const std::string& accountId);

  // The connector's hooks: seeding the token source after a sign-in, listing the new account's
  // calendars and forgetting a removed account.
  [[nodiscard]] AccountConnector::GoogleSessionHooks hooks(
      NorlStore& store, std::shared_ptr<accounts::AccountSecretStoring> secrets);
  // The connector's sign-in: the loopback flow over this session, the consent page shown by
  // opener, the standard five-minute limit.
  [[nodiscard]] AccountConnector::GoogleSignIn signIn(std::shared_ptr<URLOpening> opener);

  [[nodiscard]] const std::shared_ptr<HttpSession>& session() const { return session_; }
  [[nodiscard]] const GoogleEndpoints& endpoints() const { return endpoints_; }

  static constexpr int kGmailBudget = 3000;
  static constexpr double kGmailWindow = 60;

 private:
  std::shared_ptr<HttpSession> session_;
  GoogleEndpoints endpoints_;
  std::mutex mutex_;  // held only around a map look-up or insertion
  std::map<std::string, std::shared_ptr<GoogleTokenSource>> sources_;
  std::map<std::string, std::shared_ptr<QuotaThrottle>> throttles_;
};

}  // namespace norl::google
