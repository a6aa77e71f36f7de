#pragma once

// The one service through which the owner connects and disconnects sources. A source is
// connected when its switch in the settings is on and its token is stored. The connector does not
// restart the sync engine's source loops; its callers do.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/sync/SourceConnecting.h"
#include "sources/SlackAuthCallbacks.h"
#include "sources/SourceCatalog.h"
#include "sources/github/GitHubDeviceFlow.h"
#include "sources/slack/SlackOAuth.h"

namespace norl {

class NorlStore;

class SourceConnector : public SourceConnecting {
 public:
  // The outcome of a Slack consent given after its sign-in stopped waiting: the confirmation, or
  // the error.
  using LateResult = std::variant<std::string, std::exception_ptr>;

  // Installs the late completion of slackCallbacks for as long as the connector lives.
  SourceConnector(NorlStore& store, SourceContext context = SourceContext::standard(),
                  SourceCatalog catalog = SourceCatalog::builtIn(),
                  SlackAuthCallbacks& slackCallbacks = SlackAuthCallbacks::shared());
  ~SourceConnector() override;
  SourceConnector(const SourceConnector&) = delete;
  SourceConnector& operator=(const SourceConnector&) = delete;

  // Checks the pasted credential with the service and, when it is accepted, stores it, switches
  // the source on, records its identity and clears its needs-sign-in reason. A refused credential
  // is needsSignIn "<Title> did not accept this <label>. Check it and try again."; nothing is
  // stored on any failure.
  std::string connect(SourceKind kind, const std::string& credential) override;
  // Deletes the token and secrets, switches the source off, clears its needs-sign-in reason and
  // deletes the Today items and chips its rule added. Never fails.
  void disconnect(SourceKind kind) override;
  [[nodiscard]] bool isConnected(SourceKind kind) override;
  [[nodiscard]] CredentialHelp credentialHelp(SourceKind kind) override;

  // The browser and device sign-ins; each stores what a pasted credential would and returns the
  // confirmation. Blocking.
  [[nodiscard]] bool slackBrowserSignInAvailable() const override;
  std::string connectSlackInBrowser(const OpenURL& openURL, std::stop_token stop = {}) override;
  std::string connectGitHub(const ShowCode& showCode, std::stop_token stop = {}) override;
  std::string connectGranolaInBrowser(const OpenURL& openURL, std::stop_token stop = {}) override;
  // Exchanges a late Slack consent's code and connects; the outcome goes to onLateSlackConnect.
  void finishLateSlackSignIn(const std::string& code, const std::string& verifier);

  // The Slack OAuth client id of this build (nothing: only pasted tokens).
  SlackTokens::ClientId slackClientId;
  // The wait between device-flow polls; throws Cancelled to abandon the sign-in.
  GitHubDeviceFlow::Sleep deviceFlowSleep;
  // Where the Granola redirect arrives.
  SlackAuthCallbacks* granolaCallbacks;
  // Told the outcome of a late Slack consent, on the thread that finished it.
  std::function<void(const LateResult&)> onLateSlackConnect;

  // Stores what a connect stores once the credential was checked: the plan's settings with the
  // switch on, its removals, the token, and no needs-sign-in reason. Sign-in flows finish with it.
  void storeConnection(SourceKind kind, const std::string& token, const ConnectPlan& plan);

  // The named secrets a source keeps besides its token.
  [[nodiscard]] static std::vector<std::string> secretNames(SourceKind kind);

  [[nodiscard]] NorlStore& store() { return store_; }
  [[nodiscard]] const SourceContext& context() const { return context_; }
  [[nodiscard]] const SourceCatalog& catalog() const { return catalog_; }

 protected:
  // Connects a Slack grant from the browser: scope check, identity, tokens, settings.
  std::string completeSlack(const SlackGrant& grant);
  void prepareSlack(const std::string& userId, const std::optional<std::string>& teamId,
                    const std::optional<std::string>& teamName);

  NorlStore& store_;
  SourceContext context_;
  SourceCatalog catalog_;
  SlackAuthCallbacks& slackCallbacks_;

 private:
  // Lets a late completion reach the connector only while it lives.
  struct Presence {
    std::mutex mutex;
    SourceConnector* connector = nullptr;
  };
  std::shared_ptr<Presence> presence_;
};

}  // namespace norl
