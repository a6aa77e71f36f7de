#include "sources/slack/SlackOAuth.h"

#include <unicode/uchar.h>

#include "core/secrets/PKCE.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceRecord.h"
#include "sources/SourceText.h"
#include "sources/SourceURL.h"

#ifndef NORL_SLACK_CLIENT_ID
#define NORL_SLACK_CLIENT_ID ""
#endif

namespace norl {
namespace {

constexpr std::string_view kTokenEndpoint = "oauth.v2.access";

struct TokenResponse {
  struct User {
    std::optional<std::string> id, accessToken, refreshToken, scope;
    std::optional<double> expiresIn;
    static User read(const JsonIn& in) {
      return {in.opt<std::string>("id"), in.opt<std::string>("access_token"),
              in.opt<std::string>("refresh_token"), in.opt<std::string>("scope"),
              in.opt<double>("expires_in")};
    }
  };
  struct Team {
    std::optional<std::string> id, name;
    static Team read(const JsonIn& in) {
      return {in.opt<std::string>("id"), in.opt<std::string>("name")};
    }
  };
  bool ok = false;
  std::optional<std::string> error;
  std::optional<User> authedUser;
  std::optional<Team> team;
  std::optional<std::string> accessToken, refreshToken, scope, tokenType;
  std::optional<double> expiresIn;

  static TokenResponse read(const JsonIn& in) {
    TokenResponse r;
    r.ok = in.get<bool>("ok");
    r.error = in.opt<std::string>("error");
    r.authedUser = readRecord<User>(in, "authed_user");
    r.team = readRecord<Team>(in, "team");
    r.accessToken = in.opt<std::string>("access_token");
    r.refreshToken = in.opt<std::string>("refresh_token");
    r.expiresIn = in.opt<double>("expires_in");
    r.scope = in.opt<std::string>("scope");
    r.tokenType = in.opt<std::string>("token_type");
    return r;
  }
};

template <class T>
std::optional<T> firstOf(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

bool keptInForm(UChar32 c) {
  if (c == '-' || c == '.' || c == '_' || c == '~') return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string formPart(const std::string& text) {
  if (!text::isValidUtf8(text)) return text;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char32_t c : text::scalars(text)) {
    const std::string bytes = text::fromScalars(std::u32string_view(&c, 1));
    if (keptInForm(static_cast<UChar32>(c))) {
      out += bytes;
      continue;
    }
    for (const char b : bytes) {
      const auto u = static_cast<unsigned char>(b);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<SlackClient> SlackClient::from(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || !text::isValidUtf8(value)) return std::nullopt;
  for (const char32_t c : text::scalars(value)) {
    if (c == '.') continue;
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) == 0) return std::nullopt;
  }
  return SlackClient{std::string(value)};
}

std::optional<SlackClient> SlackClient::bundled() {
  return from(NORL_SLACK_CLIENT_ID);
}

const std::vector<std::string>& SlackOAuth::userScopes() {
  static const std::vector<std::string> scopes{
      "im:read",          "im:history",  "mpim:read",      "mpim:history", "channels:read",
      "channels:history", "groups:read", "groups:history", "users:read",   "search:read"};
  return scopes;
}

bool SlackOAuth::isSignInError(std::string_view code) {
  static constexpr std::string_view codes[] = {
      "invalid_refresh_token", "token_revoked",    "invalid_auth", "invalid_grant",
      "token_expired",         "account_inactive", "invalid_code", "code_already_used"};
  for (const auto c : codes)
    if (c == code) return true;
  return false;
}

std::string SlackOAuth::webBase(const SourceContext& context) {
  return context.host("slack.web", "https://slack.com");
}

std::string SlackOAuth::apiBase(const SourceContext& context) {
  return context.host("slack.api", "https://slack.com/api");
}

std::string SlackOAuth::authorizationURL(const SourceContext& context, const std::string& clientId,
                                         const std::string& challenge, const std::string& state) {
  std::string scopes;
  for (const auto& scope : userScopes()) scopes += (scopes.empty() ? "" : ",") + scope;
  return urlAdding(joinURL(webBase(context), "oauth/v2/authorize"),
                   {{"client_id", clientId},
                    {"user_scope", scopes},
                    {"redirect_uri", std::string(redirectURI)},
                    {"state", state},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"}});
}

SlackGrant SlackOAuth::signIn(const std::string& clientId, const SourceContext& context,
                              SlackAuthCallbacks& callbacks, double timeout,
                              const std::function<void(const std::string&)>& openURL,
                              std::stop_token stop) {
  const PKCE pkce = PKCE::generate();
  const std::string state = newId();
  const SlackAuthCallbacks::ScopedWait waiting{callbacks, callbacks.begin(state)};

  callbacks.remember(state, pkce.verifier, context.now());
  openURL(authorizationURL(context, clientId, pkce.challenge, state));
  const QueryMap answer = waiting.wait->value(timeout, stop);
  (void)callbacks.takePending(state, context.now());

  // The state first: an answer that is not ours says nothing about our sign-in, its error
  // included.
  const auto answeredState = answer.find("state");
  if (answeredState == answer.end() || answeredState->second != state) {
    Log::sources.error("slack consent returned a wrong state");
    throw ProviderError::failed("The answer from Slack did not match. Try again.");
  }
  if (const auto error = answer.find("error"); error != answer.end()) {
    Log::sources.error("slack consent returned error %{public}s", error->second);
    if (error->second == "access_denied")
      throw ProviderError::failed("Slack sign-in was cancelled");
    throw ProviderError::failed("Slack sign-in failed (" + error->second + ")");
  }
  const auto code = answer.find("code");
  if (code == answer.end() || code->second.empty()) {
    Log::sources.error("slack consent returned no code");
    throw ProviderError::failed("Slack did not return a sign-in code");
  }
  return exchange(code->second, pkce.verifier, clientId, context);
}

SlackGrant SlackOAuth::exchange(const std::string& code, const std::string& verifier,
                                const std::string& clientId, const SourceContext& context) {
  return tokenRequest({{"client_id", clientId},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", std::string(redirectURI)}},
                      context, "exchange");
}

SlackGrant SlackOAuth::refresh(const std::string& refreshToken, const std::string& clientId,
                               const SourceContext& context) {
  return tokenRequest(
      {{"client_id", clientId}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}},
      context, "refresh");
}

SlackGrant SlackOAuth::tokenRequest(const std::map<std::string, std::string>& fields,
                                    const SourceContext& context, std::string_view what) {
  const SourceHTTP http(SourceKind::slack, context.session);
  HttpRequest request;
  request.method = "POST";
  request.url = joinURL(apiBase(context), kTokenEndpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formEncode(fields);
  request.timeout = 30;
  const HttpResponse response = http.send(request, kTokenEndpoint);
  http.check(response, kTokenEndpoint, {200});
  const auto answer = decodeRecord<TokenResponse>(http, response.body, kTokenEndpoint);

  if (!answer.ok) {
    const std::string code = answer.error.value_or("unknown_error");
    Log::sources.error("slack oauth %{public}s failed: %{public}s", what, code);
    if (isSignInError(code))
      throw ProviderError::needsSignIn("Slack sign-in expired or was revoked (" + code +
                                       "). Connect Slack again.");
    throw ProviderError::failed("Slack sign-in failed (" + code + ")");
  }
  const auto& user = answer.authedUser;
  std::optional<std::string> token = user ? user->accessToken : std::nullopt;
  if (!token && answer.tokenType != "bot") token = answer.accessToken;
  if (!token) {
    Log::sources.error("slack oauth %{public}s answered without a user token", what);
    throw ProviderError::failed("Slack did not return a user token");
  }
  SlackGrant grant;
  grant.accessToken = *token;
  grant.refreshToken = firstOf(user ? user->refreshToken : std::nullopt, answer.refreshToken);
  grant.expiresIn = firstOf(user ? user->expiresIn : std::nullopt, answer.expiresIn);
  grant.userId = user ? user->id : std::nullopt;
  grant.teamId = answer.team ? answer.team->id : std::nullopt;
  grant.teamName = answer.team ? answer.team->name : std::nullopt;
  grant.scope = firstOf(user ? user->scope : std::nullopt, answer.scope);
  return grant;
}

std::string SlackOAuth::formEncode(const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += formPart(name) + "=" + formPart(value);
  }
  return body;
}

SlackTokens::SlackTokens(SourceContext context, ClientId clientId)
    : context_(std::move(context)), clientId_(std::move(clientId)) {}

std::string SlackTokens::validToken() {
  auto& credentials = *context_.credentials;
  const auto token = credentials.token(SourceKind::slack);
  if (!token) throw ProviderError::needsSignIn("No Slack token in the Keychain");
  const auto refreshToken = credentials.secret(std::string(refreshSecret));
  if (!refreshToken) return *token;
  const auto expiry = SourceText::readDecimal(credentials.secret(std::string(expirySecret)));
  if (expiry && *expiry - toSeconds(context_.now()) > kRenewBefore) return *token;

  const auto id = clientId_ ? clientId_() : std::nullopt;
  if (!id || id->empty()) {
    Log::sources.error("slack token needs renewal but this build has no Slack client id");
    throw ProviderError::needsSignIn(
        "This copy of Norl cannot renew the Slack sign-in. Connect Slack again.");
  }
  const SlackGrant grant = SlackOAuth::refresh(*refreshToken, *id, context_);
  save(grant, credentials, context_.now());
  Log::sources.info("slack token renewed");
  return grant.accessToken;
}

void SlackTokens::save(const SlackGrant& grant, SourceCredentials& credentials, Date now) {
  if (grant.refreshToken && !grant.refreshToken->empty())
    credentials.setSecret(*grant.refreshToken, std::string(refreshSecret));
  else
    credentials.deleteSecret(std::string(refreshSecret));
  credentials.setToken(grant.accessToken, SourceKind::slack);
  if (grant.expiresIn)
    credentials.setSecret(SourceText::decimal(toSeconds(now) + *grant.expiresIn),
                          std::string(expirySecret));
  else
    credentials.deleteSecret(std::string(expirySecret));
}

}  // namespace norl
