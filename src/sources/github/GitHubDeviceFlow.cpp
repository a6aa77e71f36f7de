/*
 * Signs the owner in to GitHub through the device flow and returns an access token. requestCode
 * gets the codes, and the caller passes the result to waitForToken, which sleeps, posts and hands
 * each body to interpret until it returns a token or throws. Both requests go through post, which
 * accepts HTTP 200 alone, so "not yet" and "refused" are read from the JSON and not from the
 * status. Nothing is kept between calls: the code, the client id and the stop token travel as
 * arguments.
 */
#include "sources/github/GitHubDeviceFlow.h"

#include <algorithm>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceRecord.h"
#include "sources/SourceSession.h"
#include "sources/SourceURL.h"

#ifndef NORL_GITHUB_CLIENT_ID
#define NORL_GITHUB_CLIENT_ID ""
#endif

namespace norl {
namespace {

constexpr std::string_view kUnreadable = "GitHub sent an answer Norl could not read. Try again.";
constexpr std::string_view kExpired =
    "The GitHub code expired before it was entered. Connect GitHub again.";

// The three texts are required, while the two times may be missing and get their defaults in
// requestCode.
struct CodeResponse {
  std::string deviceCode, userCode, verificationURI;
  std::optional<double> expiresIn, interval;
  static CodeResponse read(const JsonIn& in) {
    return {in.get<std::string>("device_code"), in.get<std::string>("user_code"),
            in.get<std::string>("verification_uri"), in.opt<double>("expires_in"),
            in.opt<double>("interval")};
  }
};

// Every field is optional because a grant and a refusal share this shape; interpret decides which
// one it has.
struct TokenResponse {
  std::optional<std::string> accessToken, scope, error, errorDescription;
  std::optional<double> interval;
  static TokenResponse read(const JsonIn& in) {
    return {in.opt<std::string>("access_token"), in.opt<std::string>("scope"),
            in.opt<std::string>("error"), in.opt<std::string>("error_description"),
            in.opt<double>("interval")};
  }
};

// The form body: pairs in order, query-encoded, "+" as "%2B".
std::string form(const std::vector<QueryItem>& fields) {
  return urlAdding("?", fields).substr(1);
}

// Sends one form and returns the raw body. Any status but 200 is logged and thrown as a failure,
// so callers parse only the body of a 200.
std::string post(const std::string& url, const std::vector<QueryItem>& fields,
                 const SourceContext& context, std::stop_token stop = {}) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", "Norl"}};
  request.body = form(fields);
  request.timeout = 30;
  // Cuts the address down to its path for the request label and the log: the query goes first,
  // then scheme and host. An address with no slash after the host gives an empty path, since min()
  // turns npos into the full length.
  const auto question = url.find('?');
  std::string path = url.substr(0, question);
  if (const auto scheme = path.find("://"); scheme != std::string::npos)
    path = path.substr(std::min(path.size(), path.find('/', scheme + 3)));
  const HttpResponse response =
      SourceHTTP(SourceKind::github, context.session).send(request, "POST " + path, stop);
  if (response.status != 200) {
    Log::sources.error("github device flow %{public}s answered HTTP %ld", path, response.status);
    throw ProviderError::failed("GitHub did not answer the sign-in (HTTP " +
                                std::to_string(response.status) + "). Try again in a moment.");
  }
  return response.body;
}

// Compares whole comma-separated names, so "gist,repo" passes on its second piece, while
// "repo_hook" or an empty list does not. "repo" counts because that wider scope covers
// notifications too.
bool grantsNotifications(const std::string& scope) {
  size_t start = 0;
  while (start <= scope.size()) {
    const auto comma = scope.find(',', start);
    const auto piece = scope.substr(start, comma - start);
    if (piece == "notifications" || piece == "repo") return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::string GitHubDeviceFlow::clientId() {
  return NORL_GITHUB_CLIENT_ID;
}

std::string GitHubDeviceFlow::webBase(const SourceContext& context) {
  return context.host("github.web", "https://github.com");
}

GitHubDeviceFlow::Code GitHubDeviceFlow::requestCode(const std::string& clientId,
                                                     const SourceContext& context,
                                                     std::stop_token stop) {
  const std::string body =
      post(joinURL(webBase(context), "login/device/code"),
           {{"client_id", clientId}, {"scope", std::string(scope)}}, context, stop);
  const auto answer = tryDecodeJson<Incoming<CodeResponse>>(body);
  // The owner is to open this address, so one that webLink turns down is treated like an answer
  // that does not parse.
  if (!answer || !webLink(answer->value.verificationURI)) {
    Log::sources.error("github device code answer could not be read");
    throw ProviderError::failed(std::string(kUnreadable));
  }
  const CodeResponse& code = answer->value;
  // A missing interval becomes 5 and a shorter one is raised to 5: 1 gives 5, 10 stays 10. The
  // lifetime is passed on unchecked, and waitForToken rejects one that is not positive.
  return {code.deviceCode, code.userCode, code.verificationURI, code.expiresIn.value_or(900),
          std::max(code.interval.value_or(5), 5.0)};
}

// Returns for the three answers that let the polling go on or finish (token, slow_down, pending)
// and throws for the rest, which ends waitForToken's loop.
GitHubDeviceFlow::PollResult GitHubDeviceFlow::interpret(std::string_view body) {
  const auto decoded = tryDecodeJson<Incoming<TokenResponse>>(body);
  if (!decoded) throw ProviderError::failed(std::string(kUnreadable));
  const TokenResponse& answer = decoded->value;
  // The token is looked at before the error; an empty token does not count and falls through to
  // the error cases.
  if (answer.accessToken && !answer.accessToken->empty())
    return {PollResult::Kind::token, *answer.accessToken, answer.scope, std::nullopt};
  const std::string error = answer.error.value_or("");
  // A default PollResult has the kind pending, so the loop waits again at the same interval.
  if (error == "authorization_pending") return {};
  if (error == "slow_down") return {PollResult::Kind::slowDown, {}, {}, answer.interval};
  if (error == "expired_token") throw ProviderError::failed(std::string(kExpired));
  if (error == "access_denied")
    throw ProviderError::failed("GitHub sign-in was cancelled on GitHub.");
  Log::sources.error("github device flow error %{public}s: %{public}s",
                     answer.error.value_or("none"), answer.errorDescription.value_or(""));
  throw ProviderError::failed("GitHub refused the sign-in (" + answer.error.value_or("unknown") +
                              "). Try again.");
}

std::string GitHubDeviceFlow::waitForToken(const Code& code, const std::string& clientId,
                                           const SourceContext& context, const Sleep& sleep,
                                           std::stop_token stop) {
  // A code with no life left fails here, before the first sleep could be given zero or negative
  // seconds.
  if (!(code.expiresIn > 0)) throw ProviderError::failed(std::string(kExpired));
  double interval = code.interval;
  // Counts the seconds asked of sleep, not clock time, so time spent in requests is not included.
  double waited = 0;
  const std::string tokenURL = joinURL(webBase(context), "login/oauth/access_token");
  while (true) {
    // Never past the code's life: a slow_down asking for an hour must not keep the sign-in asleep
    // after the code is dead.
    sleep(std::min(interval, code.expiresIn - waited), stop);
    // The sleep may return early when a stop is asked, so this check keeps another request from
    // going out.
    if (stop.stop_requested()) throw Cancelled();
    const auto result =
        interpret(post(tokenURL,
                       {{"client_id", clientId},
                        {"device_code", code.deviceCode},
                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
                       context, stop));
    if (result.kind == PollResult::Kind::token) {
      // An answer that names no scope is accepted; only a list that is present and lacks access to
      // notifications is refused.
      if (result.scope && !grantsNotifications(*result.scope)) {
        Log::sources.error("github granted scopes without notifications: %{public}s",
                           *result.scope);
        throw ProviderError::failed(
            "GitHub did not grant access to your notifications. Connect GitHub again and approve "
            "it.");
      }
      return result.token;
    }
    // With 900 seconds and an interval of 5, the last poll comes at 900: waited is 895 by then,
    // 895 + 5 is not below 900, and the code counts as expired.
    if (!(waited + interval < code.expiresIn)) throw ProviderError::failed(std::string(kExpired));
    waited += interval;
    // The wait just finished is added to waited before the interval grows. From 5, a slow_down
    // without a number gives 10, and one asking for 30 gives 30.
    if (result.kind == PollResult::Kind::slowDown)
      interval = std::max(interval + 5, result.interval.value_or(0));
  }
}

}  // namespace norl
