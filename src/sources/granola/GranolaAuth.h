#pragma once

// The Granola browser sign-in: OAuth with dynamic client registration, the authorization code
// flow with PKCE and a resource indicator naming the MCP endpoint, and refresh tokens renewed
// five minutes before they expire.

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "sources/SlackAuthCallbacks.h"
#include "sources/SourceCatalog.h"
#include "sources/slack/SlackOAuth.h"

namespace norl {

struct GranolaAuth {
  static constexpr std::string_view redirectURI = "norl://granola-auth";
  static constexpr std::string_view scope = "openid email profile offline_access";
  static constexpr double signInTimeout = 1800;
  static constexpr double renewBefore = 300;
  static constexpr std::string_view clientSecret = "source.granola.client";
  static constexpr std::string_view refreshSecret = "source.granola.refresh";
  static constexpr std::string_view expirySecret = "source.granola.expiry";

  // The redirect host "granola-auth"; made on first use.
  static SlackAuthCallbacks& callbacks();

  // The MCP endpoint ("granola.mcp" base + "/mcp"), also the resource every token is asked for,
  // and the authorization server ("granola.auth").
  [[nodiscard]] static std::string mcpURL(const SourceContext& context);
  [[nodiscard]] static std::string authBase(const SourceContext& context);

  [[nodiscard]] static std::string authorizationURL(const SourceContext& context,
                                                    const std::string& clientId,
                                                    const std::string& challenge,
                                                    const std::string& state);
  // Registers a client when none is stored, opens the consent page, waits for the redirect and
  // exchanges its code. Stores nothing; returns the client id and the grant.
  static std::pair<std::string, SlackGrant> signIn(
      const SourceContext& context, SlackAuthCallbacks& callbacks, double timeout,
      const std::function<void(const std::string&)>& openURL, std::stop_token stop = {});
  static std::string registerClient(const SourceContext& context);
  static SlackGrant tokenRequest(const std::map<std::string, std::string>& fields,
                                 const SourceContext& context, std::string_view what);
  enum class Renewal { whenDue, now };
  // The stored access token, renewed first when it expires within five minutes, or at once when
  // asked to (a token refused before its stored expiry, or with none stored).
  static std::string validToken(const SourceContext& context, Renewal renewal = Renewal::whenDue);
  // Deletes the sign-in's secrets (not the token).
  static void clear(SourceCredentials& credentials);

 private:
  static std::string post(const std::string& url, const std::string& body,
                          const std::string& contentType, const SourceContext& context,
                          std::string_view what);
};

}  // namespace norl
