#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "providers/google/GoogleEndpoints.h"
#include "providers/google/GoogleSignInResult.h"
#include "providers/google/HttpSession.h"
#include "providers/google/URLOpening.h"

namespace norl::google {

// The token endpoint's answer.
struct GoogleTokenResponse {
  std::string access_token;
  std::optional<double> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
};

// The address that signed in, lower-cased, and its organisation's domain when it has one.
struct GoogleIdentity {
  std::string email;
  std::optional<std::string> hostedDomain;
  bool operator==(const GoogleIdentity&) const = default;
};

// The OAuth 2.0 installed-app flow with PKCE and a loopback redirect, the token endpoint and the
// account's identity. Stateless; every call may run on any thread.
struct GoogleOAuth {
  GoogleOAuth() = delete;

  static constexpr double signInTimeout = 300;
  // The six scopes the consent page asks for, in order.
  static const std::vector<std::string>& scopes();

  // The consent page: ten query items with a hint (an empty hint is still sent), nine without.
  [[nodiscard]] static std::string authorizationURL(const GoogleEndpoints& endpoints,
                                                    const std::string& clientId,
                                                    const std::string& redirectURI,
                                                    const std::string& challenge,
                                                    const std::string& state,
                                                    const std::optional<std::string>& loginHint);

  // Runs the whole sign-in: a loopback listener on 127.0.0.1, the consent page opened through
  // openURL, the answer checked (state first), the code exchanged and the identity read. The
  // listener is closed on every way out. stop ends the wait early.
  [[nodiscard]] static GoogleSignInResult signIn(const std::string& clientId,
                                                 const std::optional<std::string>& clientSecret,
                                                 std::shared_ptr<HttpSession> session,
                                                 const GoogleEndpoints& endpoints,
                                                 const std::optional<std::string>& loginHint,
                                                 double timeout, URLOpening& openURL,
                                                 std::stop_token stop = {});

  // What the granted scopes (space-separated, as the token endpoint gives them) lack of Gmail and
  // Calendar, as a sentence asking to sign in again; none when nothing is missing.
  [[nodiscard]] static std::optional<std::string> missingScopes(std::string_view granted);

  // The form body: pairs sorted by key, everything but ALPHA DIGIT "-._~" percent-encoded.
  [[nodiscard]] static std::string formEncode(const std::map<std::string, std::string>& form);

  // One POST to the token endpoint, its answers and failures mapped to ProviderError. With a
  // backoff (a renewal, which is safe to repeat) a 5xx or a lost connection is tried again as the
  // REST client tries a read, and a 5xx that lasts is told as Google's passing fault, not as a
  // failed sign-in.
  [[nodiscard]] static GoogleTokenResponse tokenRequest(
      const std::map<std::string, std::string>& form, HttpSession& session,
      const GoogleEndpoints& endpoints,
      const std::function<void(double, std::stop_token)>& backoff = {});
  [[nodiscard]] static GoogleTokenResponse exchange(
      const std::string& code, const std::string& verifier, const std::string& redirectURI,
      const std::string& clientId, const std::optional<std::string>& clientSecret,
      HttpSession& session, const GoogleEndpoints& endpoints);
  [[nodiscard]] static GoogleTokenResponse refresh(
      const std::string& refreshToken, const std::string& clientId,
      const std::optional<std::string>& clientSecret, HttpSession& session,
      const GoogleEndpoints& endpoints,
      const std::function<void(double, std::stop_token)>& backoff = {});

  // The identity an ID token names, only when it was issued to this client (its audience is
  // clientId) and its address is marked verified; nothing otherwise. Never fails.
  [[nodiscard]] static std::optional<GoogleIdentity> identity(std::string_view idToken,
                                                              std::string_view clientId);
  // The identity from the userinfo endpoint; nothing when it gives no address.
  [[nodiscard]] static std::optional<GoogleIdentity> userInfo(const std::string& accessToken,
                                                              std::shared_ptr<HttpSession> session,
                                                              const GoogleEndpoints& endpoints);

  // "Sign-in timed out after N minutes", N the whole minutes of the time-out.
  [[nodiscard]] static std::string timeoutMessage(double timeout);
  // An error code from the redirect as it may be shown: control characters dropped, at most
  // 64 characters.
  [[nodiscard]] static std::string displayableErrorCode(std::string_view code);
};

}  // namespace norl::google
