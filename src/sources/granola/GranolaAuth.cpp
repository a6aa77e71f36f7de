/*
 * Signs the owner in to Granola through the browser and keeps the resulting access token usable. A
 * sign-in goes from an optional client registration to the consent page, waits on the callbacks
 * object for the redirect, and trades the code for a grant. Later calls to validToken read the
 * stored credentials and renew them through the same tokenRequest. Requests to the authorization
 * server go through post, which turns HTTP failures into ProviderError. The caller of signIn has
 * to store what it returns, because validToken works only from stored credentials.
 */
#include "sources/granola/GranolaAuth.h"

#include <nlohmann/json.hpp>

#include "core/secrets/PKCE.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceRecord.h"
#include "sources/SourceText.h"
#include "sources/SourceURL.h"

namespace norl {
namespace {

struct Registration {
  std::string clientId;
  static Registration read(const JsonIn& in) { return {in.get<std::string>("client_id")}; }
};

// Every field is optional so that one type reads both answers of the token endpoint: a grant, and
// the error body that post looks into for its log line.
struct TokenResponse {
  std::optional<std::string> accessToken, refreshToken, error, errorDescription;
  std::optional<double> expiresIn;
  static TokenResponse read(const JsonIn& in) {
    return {in.opt<std::string>("access_token"), in.opt<std::string>("refresh_token"),
            in.opt<std::string>("error"), in.opt<std::string>("error_description"),
            in.opt<double>("expires_in")};
  }
};

// An answer that does not decode is a provider failure; the decoder's text never reaches the owner.
template <class T>
T decodeOrThrow(std::string_view body) {
  try {
    return decodeJson<Incoming<T>>(body).value;
  } catch (const DecodeError& e) {
    Log::sources.error("granola sign-in answer could not be read: %{public}s", e.what());
    throw ProviderError::failed("Granola sent an answer Norl could not read. Try again.");
  }
}

}  // namespace

// A function-local static, so all callers share one object and its construction is thread-safe.
// Its name has to stay equal to the host in redirectURI.
SlackAuthCallbacks& GranolaAuth::callbacks() {
  static SlackAuthCallbacks callbacks("granola-auth");
  return callbacks;
}

std::string GranolaAuth::mcpURL(const SourceContext& context) {
  return joinURL(context.host("granola.mcp", "https://mcp.granola.ai"), "mcp");
}

std::string GranolaAuth::authBase(const SourceContext& context) {
  return context.host("granola.auth", "https://mcp-auth.granola.ai");
}

// Only the challenge travels in this address; the verifier stays in signIn until the exchange. The
// state comes back in the redirect and ties the answer to this attempt.
std::string GranolaAuth::authorizationURL(const SourceContext& context, const std::string& clientId,
                                          const std::string& challenge, const std::string& state) {
  return urlAdding(joinURL(authBase(context), "oauth2/authorize"),
                   {{"response_type", "code"},
                    {"client_id", clientId},
                    {"redirect_uri", std::string(redirectURI)},
                    {"scope", std::string(scope)},
                    {"state", state},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"},
                    {"resource", mcpURL(context)}});
}

// Returns the body of a 2xx answer and throws for any other status. The word in "what" also steers
// the failure: HTTP 400 or 401 on "refresh" means the stored sign-in is spent and asks for a new
// one, while the same 400 on "exchange", or a 503 on "refresh", is a plain failure that can be
// tried again.
std::string GranolaAuth::post(const std::string& url, const std::string& body,
                              const std::string& contentType, const SourceContext& context,
                              std::string_view what) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", contentType}, {"Accept", "application/json"}};
  request.body = body;
  request.timeout = 30;
  const HttpResponse response =
      SourceHTTP(SourceKind::granola, context.session)
          .send(request, what == "register" ? "POST /oauth2/register" : "POST /oauth2/token");
  if (response.status >= 200 && response.status < 300) return response.body;
  std::string error;
  // The error code is wanted for the log alone; a body that does not decode leaves it empty and
  // the status still decides what is thrown.
  if (auto answer = tryDecodeJson<Incoming<TokenResponse>>(response.body))
    error = answer->value.error.value_or("");
  Log::sources.error("granola %{public}s answered HTTP %ld: %{public}s", what, response.status,
                     error);
  if (what == "refresh" && (response.status == 400 || response.status == 401))
    throw ProviderError::needsSignIn("Granola sign-in expired. Connect Granola again.");
  throw ProviderError::failed("Granola sign-in failed (HTTP " + std::to_string(response.status) +
                              "). Try again.");
}

// Registers a public client (auth method "none"), so the server hands out an id and PKCE takes the
// place of a client secret. The credential entry called clientSecret therefore holds this id.
std::string GranolaAuth::registerClient(const SourceContext& context) {
  const nlohmann::json body = {{"client_name", "Norl"},
                               {"redirect_uris", {std::string(redirectURI)}},
                               {"grant_types", {"authorization_code", "refresh_token"}},
                               {"response_types", {"code"}},
                               {"token_endpoint_auth_method", "none"},
                               {"scope", std::string(scope)}};
  const std::string answer = post(joinURL(authBase(context), "oauth2/register"), body.dump(),
                                  "application/json", context, "register");
  return decodeOrThrow<Registration>(answer).clientId;
}

// Serves both the code exchange and the renewal; the fields carry the difference. A grant may come
// without a refresh token or a lifetime, and both stay optional for the caller to handle.
SlackGrant GranolaAuth::tokenRequest(const std::map<std::string, std::string>& fields,
                                     const SourceContext& context, std::string_view what) {
  const std::string body =
      post(joinURL(authBase(context), "oauth2/token"), SlackOAuth::formEncode(fields),
           "application/x-www-form-urlencoded", context, what);
  const auto answer = decodeOrThrow<TokenResponse>(body);
  // A 2xx answer can still carry no token. An empty one counts as none, so it never reaches the
  // stored credentials.
  if (!answer.accessToken || answer.accessToken->empty()) {
    Log::sources.error("granola %{public}s answered without a token: %{public}s", what,
                       answer.error.value_or(""));
    throw ProviderError::failed("Granola did not return a sign-in. Try again.");
  }
  SlackGrant grant;
  grant.accessToken = *answer.accessToken;
  grant.refreshToken = answer.refreshToken;
  grant.expiresIn = answer.expiresIn;
  return grant;
}

std::pair<std::string, SlackGrant> GranolaAuth::signIn(
    const SourceContext& context, SlackAuthCallbacks& callbacks, double timeout,
    const std::function<void(const std::string&)>& openURL, std::stop_token stop) {
  std::string clientId;
  // A stored client id is used again, so repeated sign-ins do not register a new client each time.
  if (auto stored = context.credentials->secret(std::string(clientSecret)))
    clientId = *stored;
  else
    clientId = registerClient(context);
  const PKCE pkce = PKCE::generate();
  const std::string state = text::toUpper(newId());
  // The wait for this state begins before the page opens, so even an immediate redirect finds it
  // registered.
  const SlackAuthCallbacks::ScopedWait waiting{callbacks, callbacks.begin(state)};

  openURL(authorizationURL(context, clientId, pkce.challenge, state));
  const QueryMap answer = waiting.wait->value(timeout, stop);
  // The state first: an answer for another sign-in says nothing about this one, its error
  // included.
  const auto answered = answer.find("state");
  const auto code = answer.find("code");
  if (answered == answer.end() || answered->second != state) {
    Log::sources.error("granola consent returned a wrong state or no code");
    throw ProviderError::failed("The answer from Granola did not match. Try again.");
  }
  if (const auto error = answer.find("error"); error != answer.end()) {
    Log::sources.error("granola consent returned error %{public}s", error->second);
    if (error->second == "access_denied")
      throw ProviderError::failed("Granola sign-in was cancelled");
    throw ProviderError::failed("Granola sign-in failed (" + error->second + ")");
  }
  // Reached when the state matches but the answer holds neither an error nor a usable code.
  if (code == answer.end() || code->second.empty()) {
    Log::sources.error("granola consent returned a wrong state or no code");
    throw ProviderError::failed("The answer from Granola did not match. Try again.");
  }
  // OAuth wants the redirect address and client id here to equal those in the consent request, and
  // the verifier to hash to the challenge sent there.
  SlackGrant grant = tokenRequest({{"grant_type", "authorization_code"},
                                   {"code", code->second},
                                   {"redirect_uri", std::string(redirectURI)},
                                   {"client_id", clientId},
                                   {"code_verifier", pkce.verifier},
                                   {"resource", mcpURL(context)}},
                                  context, "exchange");
  // The grant's expiresIn is a lifetime in seconds, whereas validToken expects the stored expiry
  // as a point in time: now plus that lifetime.
  return {clientId, std::move(grant)};
}

std::string GranolaAuth::validToken(const SourceContext& context, Renewal renewal) {
  auto& credentials = *context.credentials;
  const auto token = credentials.token(SourceKind::granola);
  if (!token) throw ProviderError::needsSignIn("No Granola sign-in in the Keychain");
  const auto expiry = SourceText::readDecimal(credentials.secret(std::string(expirySecret)));
  // With now at 1000, an expiry of 1301 returns the stored token and one of 1300 renews it.
  // Without a readable expiry the token is used as it is until a caller asks for Renewal::now.
  if (renewal == Renewal::whenDue && (!expiry || *expiry - toSeconds(context.now()) > renewBefore))
    return *token;
  const auto refresh = credentials.secret(std::string(refreshSecret));
  const auto clientId = credentials.secret(std::string(clientSecret));
  if (!refresh || !clientId)
    throw ProviderError::needsSignIn("Granola sign-in expired. Connect Granola again.");
  // Throws before anything below is written, so a failed renewal leaves the stored credentials as
  // they were.
  const SlackGrant grant = tokenRequest({{"grant_type", "refresh_token"},
                                         {"refresh_token", *refresh},
                                         {"client_id", *clientId},
                                         {"resource", mcpURL(context)}},
                                        context, "refresh");
  // The refresh token before the access token and the expiry last, so a crash part-way leaves an
  // expiry that asks for another renewal with a refresh token that still works.
  credentials.setSecret(*clientId, std::string(clientSecret));
  // The server may keep the old refresh token valid and send no new one; the stored one then
  // stays.
  if (grant.refreshToken && !grant.refreshToken->empty())
    credentials.setSecret(*grant.refreshToken, std::string(refreshSecret));
  credentials.setToken(grant.accessToken, SourceKind::granola);
  // A lifetime of 3600 received at 10000 stores 13600, so renewal starts at 13300. With no
  // lifetime the old expiry has to go, or its past time would force a renewal on every call.
  if (grant.expiresIn)
    credentials.setSecret(SourceText::decimal(toSeconds(context.now()) + *grant.expiresIn),
                          std::string(expirySecret));
  else
    credentials.deleteSecret(std::string(expirySecret));
  Log::sources.info("granola token renewed");
  return grant.accessToken;
}

// Forgets the client id too, so the next signIn registers a new client.
void GranolaAuth::clear(SourceCredentials& credentials) {
  credentials.deleteSecret(std::string(clientSecret));
  credentials.deleteSecret(std::string(refreshSecret));
  credentials.deleteSecret(std::string(expirySecret));
}

}  // namespace norl
