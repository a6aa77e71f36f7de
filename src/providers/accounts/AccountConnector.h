#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/Account.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Clock.h"
#include "providers/accounts/AccountSecretStoring.h"
#include "providers/google/GoogleClient.h"
#include "providers/google/GoogleSignInResult.h"
#include "providers/imap/NetSocket.h"
#include "providers/localcal/LocalCalendarStore.h"

namespace norl {

class NorlStore;

// Connects Google accounts (OAuth sign-in) and iCloud accounts (address and app-specific password
// checked by an IMAP login), keeps the local account "On this computer" that carries this
// computer's calendars, signs accounts in again, and removes an account with everything stored
// for it. Every change is a store write followed by the registry forgetting the account; the
// caller restarts the sync loops. Operations block; call them off the main thread.
class AccountConnector final : public AccountConnecting {
 public:
  // Runs the Google sign-in with a client id, an optional client secret and an optional login
  // hint; a stop request ends its wait for the browser.
  using GoogleSignIn = std::function<google::GoogleSignInResult(
      const std::string& clientId, const std::optional<std::string>& clientSecret,
      const std::optional<std::string>& loginHint, std::stop_token stop)>;
  // Where an IMAP account's mail is read: the account record's own server, else iCloud's.
  struct MailServer {
    std::string host;
    uint16_t port = 0;
    friend bool operator==(const MailServer&, const MailServer&) = default;
  };
  [[nodiscard]] static MailServer mailServerOf(const Account& account);
  // Checks an address and password with an IMAP login at the server; gives the user name the
  // server accepted. Raises ProviderError.
  using ICloudCheck = std::function<std::string(
      const std::string& email, const std::string& password, const MailServer& server)>;

  // The per-account Google state shared with the Google providers: seeding the token source right
  // after a sign-in, listing the account's calendars, and dropping the state of a removed account.
  struct GoogleSessionHooks {
    std::function<void(const std::string& accountId, const google::GoogleSignInResult&)> seed;
    std::function<void(const std::string& accountId, NorlStore& store)> discoverCalendars;
    std::function<void(const std::string& accountId)> forget;
  };

  struct Services {
    GoogleSignIn googleSignIn;
    ICloudCheck icloudCheck;
    std::optional<google::GoogleClient> bundledGoogleClient = google::GoogleClient::bundled();
    std::shared_ptr<accounts::AccountSecretStoring> secrets;  // the keyring's when absent
    GoogleSessionHooks sessions;
    localcal::LocalCalendarStore* calendars = nullptr;  // this computer's when absent
    const Clock* clock = nullptr;                       // the system's when absent
    // The authorities the default credential check trusts (the system's when empty).
    imap::TLSTrust mailTrust;
  };

  AccountConnector(NorlStore& store, ProviderRegistry& registry, Services services);

  // AccountConnecting
  Account addGoogleAccount(const std::optional<std::string>& label,
                           std::stop_token stop = {}) override;
  Account addICloudAccount(const std::string& email, const std::string& appPassword,
                           const std::optional<std::string>& label) override;
  bool requestEventKitAccess() override;
  void removeAccount(const std::string& accountId) override;
  void reconnect(const std::string& accountId, std::stop_token stop = {}) override;
  [[nodiscard]] bool hasBuiltInGoogleClient() const override {
    return services_.bundledGoogleClient.has_value();
  }

  // Start-up: brings calendars stored under "local" without an account record under a real one.
  void migrateLocalCalendars();
  // The local account (made when missing), or none while an iCloud account exists.
  std::optional<Account> ensureLocalAccount();

  [[nodiscard]] static std::string defaultLabel(AccountKind kind, std::string_view email,
                                                const std::optional<std::string>& hostedDomain);
  [[nodiscard]] static std::string uniqueLabel(AccountKind kind, std::string_view email,
                                               const std::optional<std::string>& hostedDomain,
                                               const std::vector<Account>& existing);
  [[nodiscard]] static AccountColor nextColor(const std::vector<Account>& existing);

  static constexpr std::string_view localLabel = "On this computer";

 private:
  // Removes the account's conversations with their messages, drafts, chips, index entries and
  // attachment files, a batch of conversations a transaction; adds to `named` the ids of the
  // conversations and messages it removed, whose key-value entries go with the account.
  void removeConversations(const std::string& accountId, std::set<std::string, std::less<>>& named);
  struct Client {
    std::string id;
    std::optional<std::string> secret;
  };
  Client chooseGoogleClient(bool reconnecting);
  void leaveSampleMode();
  // Forgets the providers of every account that may serve this computer's calendars.
  void forgetLocalCalendarServers();

  NorlStore& store_;
  ProviderRegistry& registry_;
  Services services_;
};

}  // namespace norl
