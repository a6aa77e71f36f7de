#pragma once

// Slack's OAuth v2 user-token flow with PKCE (the browser sign-in and its two token requests),
// and the stored Slack credential: a token, and when Slack rotates tokens, a refresh token and
// the expiry, renewed shortly before it passes.

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"
#include "sources/SlackAuthCallbacks.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceCredentials.h"

namespace norl {

// The OAuth client id built into this program (the NORL_SLACK_CLIENT_ID build setting).
struct SlackClient {
  std::string id;

  // The id when the value, trimmed of spaces and tabs, is not empty and holds only numbers and
  // dots (Slack's client ids look like "1234.5678").
  [[nodiscard]] static std::optional<SlackClient> from(std::string_view value);
  // The client of this build, or nothing when it was built without one.
  [[nodiscard]] static std::optional<SlackClient> bundled();

  friend bool operator==(const SlackClient&, const SlackClient&) = default;
};

// What a token request yields.
struct SlackGrant {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::optional<double> expiresIn;  // seconds
  std::optional<std::string> userId;
  std::optional<std::string> teamId;
  std::optional<std::string> teamName;
  std::optional<std::string> scope;  // comma-separated, as Slack sends it

  friend bool operator==(const SlackGrant&, const SlackGrant&) = default;
};

struct SlackOAuth {
  static constexpr std::string_view redirectURI = "norl://slack-auth";
  static constexpr double signInTimeout = 1800;
  // The user-token scopes the browser sign-in asks for, in order.
  static const std::vector<std::string>& userScopes();
  // Error codes of the token endpoint that mean the credential is gone.
  [[nodiscard]] static bool isSignInError(std::string_view code);

  // Slack's web host and Web API base ("slack.web", "slack.api" in the context's hosts).
  [[nodiscard]] static std::string webBase(const SourceContext& context);
  [[nodiscard]] static std::string apiBase(const SourceContext& context);

  // The consent page: client_id, user_scope, redirect_uri, state, code_challenge and
  // code_challenge_method=S256, in that order.
  [[nodiscard]] static std::string authorizationURL(const SourceContext& context,
                                                    const std::string& clientId,
                                                    const std::string& challenge,
                                                    const std::string& state);

  // Opens the consent page with openURL, waits up to `timeout` seconds for the redirect through
  // `callbacks` and exchanges its code. A wait that fails (time-out, cancellation) leaves the
  // sign-in remembered, so a later consent can still finish it.
  static SlackGrant signIn(const std::string& clientId, const SourceContext& context,
                           SlackAuthCallbacks& callbacks, double timeout,
                           const std::function<void(const std::string&)>& openURL,
                           std::stop_token stop = {});
  static SlackGrant exchange(const std::string& code, const std::string& verifier,
                             const std::string& clientId, const SourceContext& context);
  static SlackGrant refresh(const std::string& refreshToken, const std::string& clientId,
                            const SourceContext& context);
  // The one request to "oauth.v2.access"; `what` ("exchange", "refresh") names it in log lines.
  static SlackGrant tokenRequest(const std::map<std::string, std::string>& fields,
                                 const SourceContext& context, std::string_view what);

  // The form body: pairs sorted by name, letters, marks and digits (any script) and "-._~" kept,
  // every other byte as %XX.
  [[nodiscard]] static std::string formEncode(const std::map<std::string, std::string>& fields);
};

// Hands the Slack source a usable token, renewing it when it is about to expire.
class SlackTokens {
 public:
  // Renewal starts when this little is left of the token's life.
  static constexpr double kRenewBefore = 300;
  static constexpr std::string_view refreshSecret = "source.slack.refresh";
  static constexpr std::string_view expirySecret = "source.slack.expiry";

  using ClientId = std::function<std::optional<std::string>()>;

  SlackTokens(SourceContext context, ClientId clientId);

  // The stored token, renewed first when a refresh token is stored and the expiry is missing,
  // unreadable or within five minutes. needsSignIn when no token is stored or renewal is
  // impossible; the token request's errors otherwise.
  std::string validToken();

  // Stores a grant. The refresh token goes first and the expiry last, so a crash part-way leaves
  // either the old credential or a new refresh token beside an expiry that asks for renewal,
  // never a new token with a spent refresh token.
  static void save(const SlackGrant& grant, SourceCredentials& credentials, Date now);

 private:
  SourceContext context_;
  ClientId clientId_;
};

}  // namespace norl
