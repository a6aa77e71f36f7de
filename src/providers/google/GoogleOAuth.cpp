/*
 * Signs an account in with Google through the browser and obtains access tokens. signIn() opens
 * the consent page with a redirect to a local port, checks the answer that arrives there,
 * exchanges its code for tokens, and takes the account's address from the id token or, failing
 * that, from the user info endpoint. exchange() and refresh() share tokenRequest(), which sends
 * the form, sorts failures into provider errors and retries passing faults only when given a
 * backoff function. Nothing is kept between calls: the PKCE verifier and the state value belong to
 * the one signIn() that made them.
 */
#include "providers/google/GoogleOAuth.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/secrets/PKCE.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/LoopbackReceiver.h"
#include "providers/mime/Base64.h"

namespace norl::google {

// A refresh answer often brings no new refresh token, so everything but the access token may be
// absent.
void fromJson(const JsonIn& in, GoogleTokenResponse& r) {
  r.access_token = in.get<std::string>("access_token");
  r.expires_in = in.opt<double>("expires_in");
  r.refresh_token = in.opt<std::string>("refresh_token");
  r.id_token = in.opt<std::string>("id_token");
  r.scope = in.opt<std::string>("scope");
}
void toJson(JsonOut& out, const GoogleTokenResponse& r) {
  out.put("access_token", r.access_token)
      .put("expires_in", r.expires_in)
      .put("refresh_token", r.refresh_token)
      .put("id_token", r.id_token)
      .put("scope", r.scope);
}

namespace {

// The error body of the token endpoint. Both fields are optional, so an answer with neither still
// decodes and its HTTP status is reported instead.
struct TokenError {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
void fromJson(const JsonIn& in, TokenError& e) {
  e.error = in.opt<std::string>("error");
  e.error_description = in.opt<std::string>("error_description");
}
void toJson(JsonOut& out, const TokenError& e) {
  out.put("error", e.error).put("error_description", e.error_description);
}

// A missing email makes userInfo() return no identity; hd is passed on as the hosted domain.
struct UserInfo {
  std::optional<std::string> email;
  std::optional<std::string> hd;
};
void fromJson(const JsonIn& in, UserInfo& u) {
  u.email = in.opt<std::string>("email");
  u.hd = in.opt<std::string>("hd");
}
void toJson(JsonOut& out, const UserInfo& u) {
  out.put("email", u.email).put("hd", u.hd);
}

std::string upperUUID() {
  return text::toUpper(newId());
}

}  // namespace

// missingScopes() reads the first three entries by position: 0 is Gmail, 1 and 2 together are the
// calendar. A new scope goes after them, or those indexes must change too.
const std::vector<std::string>& GoogleOAuth::scopes() {
  static const std::vector<std::string> all = {
      "https://www.googleapis.com/auth/gmail.modify",
      "https://www.googleapis.com/auth/calendar.events",
      "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
      "openid",
      "email",
      "profile",
  };
  return all;
}

std::string GoogleOAuth::authorizationURL(const GoogleEndpoints& endpoints,
                                          const std::string& clientId,
                                          const std::string& redirectURI,
                                          const std::string& challenge, const std::string& state,
                                          const std::optional<std::string>& loginHint) {
  std::string scope;
  for (const auto& s : scopes()) scope += (scope.empty() ? "" : " ") + s;
  // Offline access with a forced consent page makes Google send a refresh token even when the
  // owner has agreed before; signIn() fails without one. The challenge is the S256 hash of the
  // verifier that exchange() sends later.
  Query items = {
      {"client_id", clientId}, {"redirect_uri", redirectURI}, {"response_type", "code"},
      {"scope", scope},        {"code_challenge", challenge}, {"code_challenge_method", "S256"},
      {"state", state},        {"access_type", "offline"},    {"prompt", "consent"}};
  if (loginHint) items.push_back({"login_hint", *loginHint});
  std::string url = endpoints.auth;
  // A query already on the endpoint address is dropped because the loop below starts its own with
  // '?'. Without one, find() gives npos and the whole address stays.
  url = url.substr(0, url.find('?'));
  std::string query;
  // Dereferencing item.value relies on each item above having been given a value.
  for (const auto& item : items)
    query += (query.empty() ? "?" : "&") + GoogleAPI::encodeQueryComponent(item.name) + "=" +
             GoogleAPI::encodeQueryComponent(*item.value);
  return url + query;
}

std::string GoogleOAuth::formEncode(const std::map<std::string, std::string>& form) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Keeps the unreserved URL characters and escapes every other byte, so a space becomes %20
  // rather than '+', and a UTF-8 é becomes %C3%A9. Taking bytes as unsigned keeps the table index
  // in range above 127.
  auto encode = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [key, value] : form)  // a std::map iterates in byte order of its keys
    body += (body.empty() ? "" : "&") + encode(key) + "=" + encode(value);
  return body;
}

// Posts the form and returns the decoded answer, or throws a ProviderError. The backoff function
// does more than wait: its presence allows retries and also selects the message for a lasting 5xx.
GoogleTokenResponse GoogleOAuth::tokenRequest(
    const std::map<std::string, std::string>& form, HttpSession& session,
    const GoogleEndpoints& endpoints, const std::function<void(double, std::stop_token)>& backoff) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token;
  request.timeout = GoogleAPI::kTimeout;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formEncode(form);
  int retries = 0;
  // Waits out a passing fault before the next try; false when no try is left.
  auto tryAgain = [&](const std::string& fault) {
    // The limit counts tries after the first, so a limit of 2 would mean three requests at most.
    if (!backoff || retries == GoogleAPI::kTransientRetries) return false;
    // The counter rises before the wait is worked out: the first retry asks for backoffSeconds(1)
    // and is logged as try 2.
    const double seconds = GoogleAPI::backoffSeconds(++retries);
    Log::mail.info("Google token request %{public}s, try %ld of %ld in %ld ms", fault,
                   static_cast<long>(retries + 1),
                   static_cast<long>(GoogleAPI::kTransientRetries + 1),
                   std::lround(seconds * 1000));
    // The stop token comes from the current StopScope, not from a parameter. It is handed to the
    // wait and checked again afterwards, so that no further request goes out once a stop was asked
    // for.
    const std::stop_token stop = HttpSession::StopScope::current();
    backoff(seconds, stop);
    if (stop.stop_requested()) {
      Log::mail.info("Google token request stopped");
      // A stop during the wait is raised just as a cancelled request is below, so callers meet one
      // kind of error for both.
      throw ProviderError::offline(HttpCancelled().what());
    }
    return true;
  };
  HttpResponse response;
  for (;;) {
    try {
      response = session.perform(request);
    } catch (const HttpUntrusted& e) {
      Log::mail.error("Google token request failed: %{public}s", e.what());
      throw ProviderError::failed(e.what());
    } catch (const HttpTransportError& e) {
      // Only a dropped connection is tried again. Any other transport error, or a drop with no try
      // left, goes on to be raised as offline.
      if (e.dropped() && tryAgain("lost its connection")) continue;
      Log::mail.error("Google token request failed: %{public}s", e.what());
      throw ProviderError::offline(e.what());
    } catch (const HttpCancelled& e) {
      Log::mail.info("Google token request stopped");
      throw ProviderError::offline(e.what());
    } catch (const HttpAnswerRefused& e) {
      Log::mail.error("Google token request refused: %{public}s", e.what());
      throw ProviderError::failed("Unexpected response from Google sign-in: " +
                                  std::string(e.what()));
    }
    // A 5xx with no try left leaves the loop with its response kept, and the code below turns it
    // into an error.
    if (response.status >= 500 && response.status <= 599 &&
        tryAgain("returned " + std::to_string(response.status)))
      continue;
    break;
  }
  if (response.status >= 200 && response.status <= 299) {
    try {
      return decodeJson<GoogleTokenResponse>(response.body);
    } catch (const DecodeError& e) {
      Log::mail.error("Cannot decode Google token response: %{public}s", e.what());
      throw ProviderError::failed("Unexpected response from Google sign-in");
    }
  }
  // A body that does not decode, such as a proxy's HTML page, counts as an error without code or
  // description.
  const TokenError err = tryDecodeJson<TokenError>(response.body).value_or(TokenError{});
  // The form's secrets stay hidden should the endpoint (or a proxy before it) echo them.
  std::vector<std::string> secrets;
  // Which keys exist depends on the grant: code and code_verifier for an exchange, refresh_token
  // for a refresh, client_secret for either when there is one.
  for (const char* key : {"refresh_token", "code", "code_verifier", "client_secret"})
    if (const auto it = form.find(key); it != form.end()) secrets.push_back(it->second);
  const std::string error = GoogleAPI::ownerText(err.error.value_or(""), secrets);
  const std::string description = GoogleAPI::ownerText(err.error_description.value_or(""), secrets);
  Log::mail.error("Google token endpoint returned %ld: %{public}s %{private}s", response.status,
                  error, description);
  // Compares the code as received, not the text cleaned for display. This comes before the status
  // checks because Google no longer accepts the grant itself, which sending it again cannot mend.
  if (err.error == "invalid_grant")
    throw ProviderError::needsSignIn("Google sign-in expired or was revoked");
  if (response.status == 429) throw ProviderError::rateLimited(30);
  // Google's own passing fault: nothing the owner's sign-in can mend.
  if (backoff && response.status >= 500 && response.status <= 599)
    throw ProviderError::failed("Google could not renew access just now (HTTP " +
                                std::to_string(response.status) + "); Norl will try again");
  // The description is preferred, then the code, then the status: a 400 with neither reads "Google
  // sign-in failed: HTTP 400".
  throw ProviderError::failed("Google sign-in failed: " +
                              (err.error_description ? description
                               : err.error           ? error
                                                     : "HTTP " + std::to_string(response.status)));
}

GoogleTokenResponse GoogleOAuth::exchange(const std::string& code, const std::string& verifier,
                                          const std::string& redirectURI,
                                          const std::string& clientId,
                                          const std::optional<std::string>& clientSecret,
                                          HttpSession& session, const GoogleEndpoints& endpoints) {
  // redirect_uri must equal the one in the authorization URL, and the verifier must be the one
  // whose challenge was sent there, or Google refuses the code.
  std::map<std::string, std::string> form = {{"code", code},
                                             {"code_verifier", verifier},
                                             {"redirect_uri", redirectURI},
                                             {"client_id", clientId},
                                             {"grant_type", "authorization_code"}};
  if (clientSecret) form["client_secret"] = *clientSecret;
  return tokenRequest(form, session, endpoints);
}

GoogleTokenResponse GoogleOAuth::refresh(
    const std::string& refreshToken, const std::string& clientId,
    const std::optional<std::string>& clientSecret, HttpSession& session,
    const GoogleEndpoints& endpoints, const std::function<void(double, std::stop_token)>& backoff) {
  std::map<std::string, std::string> form = {
      {"refresh_token", refreshToken}, {"client_id", clientId}, {"grant_type", "refresh_token"}};
  // Without a secret the field is left out altogether, not sent empty.
  if (clientSecret) form["client_secret"] = *clientSecret;
  return tokenRequest(form, session, endpoints, backoff);
}

// Reads the account from an id token's payload; none when anything needed is missing. Only the
// payload is read, not the signature, so the token is expected straight from the token endpoint,
// as signIn() passes it.
std::optional<GoogleIdentity> GoogleOAuth::identity(std::string_view idToken,
                                                    std::string_view clientId) {
  std::vector<std::string_view> pieces;
  // Splits at the dots and skips empty pieces: "a.b.c" gives a, b and c, while "a..b" gives a and
  // b.
  while (!idToken.empty()) {
    const auto dot = idToken.find('.');
    if (dot != 0) pieces.push_back(idToken.substr(0, dot));
    if (dot == std::string_view::npos) break;
    idToken = idToken.substr(dot + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  // In a JWT the second piece is the payload, written in base64url.
  const auto bytes = mime::Base64::urlDecode(pieces[1]);
  if (!bytes) return std::nullopt;
  try {
    const nlohmann::json payload = parseJsonText(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!payload.is_object()) return std::nullopt;
    const auto email = payload.find("email");
    if (email == payload.end() || !email->is_string()) return std::nullopt;
    // Only a token issued to this program, for an address Google checked, names an account.
    const auto aud = payload.find("aud");
    // The audience may be one string or a list of them; either way this client's id must match
    // exactly.
    const bool forUs =
        aud != payload.end() &&
        ((aud->is_string() && aud->get<std::string>() == clientId) ||
         (aud->is_array() && std::any_of(aud->begin(), aud->end(), [&](const auto& a) {
            return a.is_string() && a.template get<std::string>() == clientId;
          })));
    const auto verified = payload.find("email_verified");
    // Accepts the claim as a boolean or as the string "true"; a missing claim counts as
    // unverified.
    const bool checked = verified != payload.end() &&
                         ((verified->is_boolean() && verified->get<bool>()) ||
                          (verified->is_string() && verified->get<std::string>() == "true"));
    if (!forUs || !checked) return std::nullopt;
    // Lower-cased here as in userInfo(), so an account's address is spelled alike whichever way it
    // was found.
    GoogleIdentity id{text::toLower(email->get<std::string>()), std::nullopt};
    const auto hd = payload.find("hd");
    if (hd != payload.end() && hd->is_string()) id.hostedDomain = hd->get<std::string>();
    return id;
  } catch (const std::exception&) {
    // A payload that cannot be parsed counts as no identity, which lets signIn() go on to ask
    // userInfo().
    return std::nullopt;
  }
}

// Asks Google who the access token belongs to. signIn() needs this only when the id token is
// absent or gives no identity.
std::optional<GoogleIdentity> GoogleOAuth::userInfo(const std::string& accessToken,
                                                    std::shared_ptr<HttpSession> session,
                                                    const GoogleEndpoints& endpoints) {
  const GoogleAPI api(std::move(session), std::make_shared<StaticAccessToken>(accessToken), nullptr,
                      Log::mail);
  UserInfo info;
  try {
    info = api.json<UserInfo>("GET", endpoints.userInfo);
  } catch (...) {
    // This call does not return, so past the block info holds a decoded answer.
    rethrowAsProviderError();
  }
  if (!info.email) return std::nullopt;
  return GoogleIdentity{text::toLower(*info.email), info.hd};
}

// Part minutes are cut off, not rounded: 300 and 330 seconds both give 5 minutes.
std::string GoogleOAuth::timeoutMessage(double timeout) {
  return "Sign-in timed out after " + std::to_string(static_cast<long long>(timeout / 60)) +
         " minutes";
}

// The code arrives in the callback's query, so it is made fit for a log line and a message, at
// most 64 graphemes long.
std::string GoogleOAuth::displayableErrorCode(std::string_view code) {
  std::u32string kept;
  for (char32_t c : text::scalars(code)) {
    const auto category = text::generalCategory(c);
    // Cc covers line breaks and other controls, Cf the invisible direction marks that could
    // reorder the text around them, Zl and Zp the Unicode line and paragraph separators.
    if (category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp") continue;
    kept.push_back(c);
  }
  return text::graphemePrefix(text::fromScalars(kept), 64);
}

// Returns none when mail and calendar access were both granted, otherwise a sentence for the
// owner. The sign-in scopes (openid, email, profile) are not looked at.
std::optional<std::string> GoogleOAuth::missingScopes(std::string_view granted) {
  std::set<std::string_view> have;
  size_t i = 0;
  while (i < granted.size()) {
    while (i < granted.size() && granted[i] == ' ') ++i;
    const size_t start = i;
    while (i < granted.size() && granted[i] != ' ') ++i;
    // The test keeps trailing spaces from adding an empty entry. The set holds views into granted,
    // so nothing is copied.
    if (i > start) have.insert(granted.substr(start, i - start));
  }
  const bool mail = have.count(scopes()[0]);
  // The calendar needs its events and its list: with gmail.modify and calendar.events alone,
  // Google Calendar is reported as missing.
  const bool calendar = have.count(scopes()[1]) && have.count(scopes()[2]);
  if (mail && calendar) return std::nullopt;
  const std::string what = !mail && !calendar ? "Gmail and Google Calendar"
                           : !mail            ? "Gmail"
                                              : "Google Calendar";
  return "Google did not grant access to " + what + ". Sign in again and allow Norl to use it.";
}

// Runs one whole sign-in and blocks until the browser's answer arrives or the wait ends. Each
// failure leaves as an exception, so a returned result always has an address and a refresh token.
GoogleSignInResult GoogleOAuth::signIn(const std::string& clientId,
                                       const std::optional<std::string>& clientSecret,
                                       std::shared_ptr<HttpSession> session,
                                       const GoogleEndpoints& endpoints,
                                       const std::optional<std::string>& loginHint, double timeout,
                                       URLOpening& openURL, std::stop_token stop) {
  LoopbackReceiver receiver;
  // The receiver has to start before the browser opens, since its port is part of the redirect
  // address that the consent page and the exchange both carry.
  const uint16_t port = receiver.start();
  const std::string redirectURI = "http://127.0.0.1:" + std::to_string(port);
  const PKCE pkce = PKCE::generate();
  // A fresh value for each sign-in ties the callback to the page opened here.
  const std::string state = upperUUID();
  openURL.open(
      authorizationURL(endpoints, clientId, redirectURI, pkce.challenge, state, loginHint));
  const auto params = receiver.waitForCallback(timeout, stop);
  receiver.cancel();

  // The state is checked before anything else is believed: without it, any local page could end
  // the sign-in with a message of its choosing.
  const auto gotState = params.find("state");
  if (gotState == params.end() || gotState->second != state) {
    Log::mail.error("Google consent returned a wrong state");
    throw ProviderError::failed("Sign-in answer did not match, try again");
  }
  if (const auto error = params.find("error"); error != params.end()) {
    const std::string shown = displayableErrorCode(error->second);
    Log::mail.error("Google consent returned error %{public}s", shown);
    // The choice rests on the code as received; the shortened, filtered copy is only for showing.
    if (error->second == "access_denied") throw ProviderError::failed("Sign-in was cancelled");
    throw ProviderError::failed("Google sign-in failed: " + shown);
  }
  const auto code = params.find("code");
  if (code == params.end()) throw ProviderError::failed("Google did not return a code");

  const GoogleTokenResponse answer = exchange(code->second, pkce.verifier, redirectURI, clientId,
                                              clientSecret, *session, endpoints);
  // Without a refresh token, access would end when the first access token runs out.
  if (!answer.refresh_token) {
    Log::mail.error("Google token response had no refresh token");
    throw ProviderError::failed("Google did not grant offline access");
  }
  // The consent page lets the owner untick Gmail or Calendar: without them every sync would
  // fail, so the sign-in says what is missing instead.
  if (answer.scope)
    if (auto missing = missingScopes(*answer.scope)) {
      // Reached only when the answer lists its scopes. OAuth lets a server leave the list out when
      // it granted just what was asked, so an absent list passes.
      Log::mail.error("Google sign-in granted only %{public}s", *answer.scope);
      throw ProviderError::needsSignIn(*missing);
    }
  std::optional<GoogleIdentity> who;
  // The id token is tried first because it needs no further request.
  if (answer.id_token) who = identity(*answer.id_token, clientId);
  if (!who) who = userInfo(answer.access_token, session, endpoints);
  if (!who) throw ProviderError::failed("Google did not return the account email");
  // An answer that does not give a lifetime is taken to last 3600 seconds, one hour.
  return GoogleSignInResult{who->email, who->hostedDomain, *answer.refresh_token,
                            answer.access_token, answer.expires_in.value_or(3600)};
}

}  // namespace norl::google
