/*
 * Sends one authorised HTTP request to a Google REST endpoint and turns the outcome into a body or
 * an exception the callers can sort. The public senders differ only in what they pass to
 * perform(), which builds the URL, charges the quota, fetches a token and then loops until an
 * answer, a final failure or the end of its tries. The helpers ahead of it escape and rebuild
 * URLs, compute waits and cut error text; parseError() supplies the reason by which perform()
 * sorts 403 answers. The tries left and the current token live in perform()'s locals, so
 * concurrent calls do not disturb each other's count.
 */
#include "providers/google/GoogleAPI.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>

#include "core/util/Text.h"

namespace norl::google {

namespace {

// Owns a string that libcurl allocated, which must go back through curl_free. Not to be copied:
// both copies would free the same pointer. Null is fine to free, so a failed curl_url_get needs no
// special case.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Owns a URL parser handle. curl_url() gives null when memory runs out, so users test url before
// the first call; the cleanup accepts null.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Escapes bytes, not characters: "é" in UTF-8 (C3 A9) becomes "%C3%A9". The characters in keep
// stay as they are, besides the unreserved ones.
std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, c >> 4 would index outside hex for bytes from
  // 0x80 up. A space, 0x20, gives the digits 2 and 0, hence "%20".
  for (unsigned char c : text) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The demangler allocates its result with malloc, so it is copied into out before being freed. A
// name it cannot read is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : name;
  std::free(plain);
  return out;
}

// Tells a 403 that means "slow down" from one that means "not allowed". An answer without a reason
// counts as the latter.
bool isRateReason(const std::optional<std::string>& reason) {
  return reason && (*reason == "rateLimitExceeded" || *reason == "userRateLimitExceeded");
}

}  // namespace

// The session and the token source must not be null, as perform() uses them unchecked. A null
// throttle turns charging off, and an empty backoff turns off the tries after passing faults. The
// logger is held by reference and must outlive this object.
GoogleAPI::GoogleAPI(std::shared_ptr<HttpSession> session,
                     std::shared_ptr<AccessTokenProviding> tokens,
                     std::shared_ptr<QuotaThrottle> throttle, const Logger& log,
                     QuotaThrottle::Sleep backoff)
    : session_(std::move(session)),
      tokens_(std::move(tokens)),
      throttle_(std::move(throttle)),
      log_(log),
      backoff_(std::move(backoff)) {}

// Retries 1 to 4 wait 1, 2, 4 and 8 seconds, each plus up to one second of jitter; the clamp holds
// the doubling at 32 from the sixth on. The generator is per thread, so concurrent calls need no
// lock.
double GoogleAPI::backoffSeconds(int retry) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const double jitter = std::uniform_real_distribution<double>(0, 1)(random);
  return std::ldexp(1.0, std::clamp(retry, 1, 6) - 1) + jitter;
}

void GoogleAPI::charge(int units, std::string_view method, const std::string& path) const {
  // A wait for the quota (up to a minute) ends when the pass is asked to stop, as a request does.
  if (throttle_ && units > 0 && !throttle_->acquire(units, HttpSession::StopScope::current())) {
    log_.info("Google %{public}s %{public}s stopped", std::string(method), path);
    throw ProviderError::offline(HttpCancelled().what());
  }
}

// The kept characters have no separating role within a query item; "&", "=", "+", "#" and "%" do
// and are escaped, so "a+b&c" becomes "a%2Bb%26c".
std::string GoogleAPI::encodeQueryComponent(std::string_view text) {
  return percentEncode(text, ":@/?!$'()*,;");
}

// Nothing beyond the unreserved set is kept, so a slash in an id cannot start a new segment: "a/b"
// becomes "a%2Fb".
std::string GoogleAPI::encodePathSegment(std::string_view text) {
  return percentEncode(text, "");
}

// Gives an empty string instead of throwing when the URL does not parse, so a log line never hides
// the failure it reports.
std::string GoogleAPI::pathOf(std::string_view url) {
  UrlHandle u;
  const std::string text(url);
  if (!u.url || curl_url_set(u.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
  CurlText path;
  if (curl_url_get(u.url, CURLUPART_PATH, &path.text, 0) != CURLUE_OK || !path.text) return "";
  return path.text;
}

// With url ending in "?a=1+2" and an item q = "x y", the result ends in "?a=1%2B2&q=x%20y". The
// url's own query is taken as already encoded; only its "+" signs change, while the items are
// encoded here.
std::string GoogleAPI::buildURL(const std::string& url, const Query& query) {
  UrlHandle u;
  if (!u.url || curl_url_set(u.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw ProviderError::failed("Bad URL " + url);
  CurlText own;
  std::string q;
  if (curl_url_get(u.url, CURLUPART_QUERY, &own.text, 0) == CURLUE_OK && own.text) q = own.text;
  for (const auto& item : query) {
    if (!q.empty()) q += '&';
    q += encodeQueryComponent(item.name);
    if (item.value) q += '=' + encodeQueryComponent(*item.value);
  }
  // A "+" in a query reads as a space to Google; the owner's "+" must arrive as itself.
  std::string fixed;
  fixed.reserve(q.size());
  for (char c : q) {
    if (c == '+')
      fixed += "%2B";
    else
      fixed += c;
  }
  // The query is put back by hand: the URL parser would rewrite the escapes' case.
  curl_url_set(u.url, CURLUPART_QUERY, nullptr, 0);
  // The query is appended to the end of the text below, so a fragment left in place would swallow
  // it.
  curl_url_set(u.url, CURLUPART_FRAGMENT, nullptr, 0);
  CurlText out;
  if (curl_url_get(u.url, CURLUPART_URL, &out.text, 0) != CURLUE_OK || !out.text)
    throw ProviderError::failed("Bad URL " + url);
  std::string result = out.text;
  if (!fixed.empty()) result += "?" + fixed;
  return result;
}

// "120" gives 120, "0.5" gives 0.5, "-5" gives 0, "7200" gives 3600, and "12 s" gives the default
// of 30.
double GoogleAPI::retryAfterSeconds(const std::optional<std::string>& header) {
  if (!header || header->empty()) return kDefaultRetryAfter;
  const std::string& v = *header;
  const char first = v.front();
  // Leading blanks, "nan", "inf" and HTTP dates are unreadable.
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.' || first == '-' ||
        first == '+'))
    return kDefaultRetryAfter;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(v.c_str(), &end);
  // The number must fill the whole value; trailing text makes it unreadable rather than half read.
  if (end != v.c_str() + v.size()) return kDefaultRetryAfter;
  // "-nan" gets past the first-character test and would also pass through std::min unchanged, so
  // it is caught here.
  if (std::isnan(seconds) || seconds < 0) return 0;
  return std::min(seconds, kMaxRetryAfter);
}

namespace {

// Hides every occurrence of each secret; secrets too short to be a token are left alone, so a
// test's "tok" or a stray word cannot blank the owner's text.
std::string hidden(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.size() < 8) continue;
    // The escaped form differs from the plain one only when the secret holds reserved characters,
    // such as "/" sent as "%2F"; otherwise the second pass finds nothing.
    for (const std::string& form : {secret, percentEncode(secret, "")}) {
      // The search resumes after the three dots just written, so replaced text is not scanned
      // again.
      for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + 3))
        out.replace(at, form.size(), "...");
    }
  }
  return out;
}

}  // namespace

std::string GoogleAPI::ownerText(std::string_view text, const std::vector<std::string>& secrets) {
  // Hiding comes before cutting: a secret lying across the cut would otherwise lose its tail, no
  // longer match, and show its beginning.
  const std::string shown = hidden(text, secrets);
  // The character boundaries are looked for in a few bytes past the cut, not in megabytes.
  return text::truncateUtf8Bytes(std::string_view(shown).substr(0, kMaxErrorText + 16),
                                 kMaxErrorText);
}

std::pair<std::optional<std::string>, std::string> GoogleAPI::parseError(
    std::string_view body, const std::vector<std::string>& secrets) {
  try {
    const nlohmann::json j = parseJsonText(body);
    if (j.is_object()) {
      const auto error = j.find("error");
      if (error != j.end() && !error->is_null()) {
        const JsonIn inner(*error);
        std::optional<std::string> reason;
        // The first entry's reason wins over the envelope's status, because perform() compares
        // against names such as "rateLimitExceeded". The status serves when the list is absent or
        // empty, or its first entry has no reason.
        if (const auto items = inner.opt<std::vector<nlohmann::json>>("errors");
            items && !items->empty())
          reason = JsonIn(items->front()).opt<std::string>("reason");
        if (!reason) reason = inner.opt<std::string>("status");
        if (reason) reason = ownerText(*reason, secrets);
        return {reason, ownerText(inner.getOr<std::string>("message", ""), secrets)};
      }
    }
  } catch (const std::exception&) {
    // Not the envelope: fall back to the start of the body.
  }
  // As in ownerText(), the secrets go before the cut.
  const std::string shown = hidden(body, secrets);
  const std::string_view head = std::string_view(shown).substr(0, 300);
  if (!text::isValidUtf8(head)) return {std::nullopt, ""};
  return {std::nullopt, std::string(head)};
}

void GoogleAPI::decodeFailed(const char* type, const std::string& url,
                             const std::string& error) const {
  // The log gets the type, path and decoding error; the exception carries only a general sentence.
  log_.error("Cannot decode %{public}s from %{public}s: %{public}s", demangle(type), pathOf(url),
             error);
  throw ProviderError::failed("Unexpected response from Google");
}

// Only a GET counts as repeatable here; a write that may be repeated has to come through
// dataRepeatable().
std::string GoogleAPI::data(std::string_view method, const std::string& url, const Query& query,
                            const std::optional<std::string>& body, std::string_view contentType,
                            int units, const Headers& headers, size_t maxBytes) const {
  return perform(method, url, query, body, contentType, units, nullptr, headers, maxBytes,
                 method == "GET");
}

std::string GoogleAPI::dataRepeatable(std::string_view method, const std::string& url,
                                      const Query& query, const std::optional<std::string>& body,
                                      int units, const Headers& headers) const {
  return perform(method, url, query, body, "application/json", units, nullptr, headers,
                 HttpRequest::kMaxAnswerBytes, true);
}

// Passing the address of uncertain is what marks the request as a single send: perform() then uses
// a fresh connection, allows no tries after a fault, and changes the error for a request that had
// partly left.
std::string GoogleAPI::dataOnce(std::string_view method, const std::string& url,
                                const std::optional<std::string>& body,
                                std::string_view contentType, int units,
                                const std::string& uncertain) const {
  return perform(method, url, {}, body, contentType, units, &uncertain, {},
                 HttpRequest::kMaxAnswerBytes, false);
}

std::string GoogleAPI::perform(std::string_view method, const std::string& url, const Query& query,
                               const std::optional<std::string>& body, std::string_view contentType,
                               int units, const std::string* uncertain, const Headers& headers,
                               size_t maxBytes, bool repeatable) const {
  // The URL is built before the charge, so a bad one throws without costing quota.
  const std::string finalURL = buildURL(url, query);
  const std::string path = pathOf(finalURL);
  charge(units, method, path);

  HttpRequest request;
  request.method = std::string(method);
  request.url = finalURL;
  request.timeout = kTimeout;
  request.body = body;
  // Only what is safe to repeat may meet libcurl's own second try on a reused connection.
  request.freshConnection = uncertain != nullptr || method == "POST" || method == "PATCH";
  request.maxBytes = maxBytes;
  // Clears the headers first because the same request object is sent again after a 401; the old
  // Authorization line would otherwise stay beside the new one.
  auto prepare = [&](const std::string& token) {
    request.headers.clear();
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Accept", "application/json");
    if (body) request.headers.emplace_back("Content-Type", std::string(contentType));
    for (const auto& h : headers) request.headers.push_back(h);
  };

  bool retried = false;
  // Reads and writes the server carries out once: anything else may have been acted on before
  // the fault.
  int transientLeft = backoff_ && repeatable && !uncertain ? kTransientRetries : 0;
  // Waits out a passing fault and charges the next try; false when no try is left.
  auto tryAgain = [&](const std::string& fault) {
    if (transientLeft == 0) return false;
    // With four retries, the first call lowers transientLeft to 3 and gives retry 1, logged as try
    // 2 of 5. Server errors and connection faults draw on the same count.
    const int retry = kTransientRetries - --transientLeft;
    const double seconds = backoffSeconds(retry);
    log_.info("Google %{public}s %{public}s %{public}s, try %ld of %ld in %ld ms", request.method,
              path, fault, static_cast<long>(retry + 1), static_cast<long>(kTransientRetries + 1),
              std::lround(seconds * 1000));
    const std::stop_token stop = HttpSession::StopScope::current();
    // The wait may end early on a stop, so the token is tested afterwards; otherwise a stopped
    // pass would charge and send once more.
    backoff_(seconds, stop);
    if (stop.stop_requested()) {
      log_.info("Google %{public}s %{public}s stopped", request.method, path);
      throw ProviderError::offline(HttpCancelled().what());
    }
    charge(units, method, path);
    return true;
  };
  // Fetched after the quota wait, so that wait cannot age the token used for the first try.
  std::string token = tokens_->accessToken();
  prepare(token);
  // Left only by return or throw. Each continue follows either a new token or a tryAgain() that
  // has waited and charged.
  for (;;) {
    HttpResponse response;
    try {
      response = session_->perform(request);
    } catch (const HttpUntrusted& e) {
      // Not offline: a server answered that could not prove it is Google's.
      log_.error("Google %{public}s %{public}s failed: %{public}s", request.method, path, e.what());
      throw ProviderError::failed(e.what());
    } catch (const HttpTransportError& e) {
      // tryAgain() sleeps and spends a try, so it must stay the last operand, reached only once
      // the fault is known to qualify.
      if (e.dropped() && tryAgain("lost its connection")) continue;
      // A write made once however often it arrives also rides out a server that refuses
      // connections for a moment (nothing of it left); a read reports offline at once, so the
      // sync loops do not linger when the network is gone.
      if (!e.requestSent() && method != "GET" && tryAgain("could not connect")) continue;
      log_.error("Google %{public}s %{public}s failed: %{public}s", request.method, path, e.what());
      if (uncertain && e.requestSent()) throw ProviderError::failed(*uncertain);
      throw ProviderError::offline(e.what());
    } catch (const HttpCancelled& e) {
      // Quitting or removing the account: the account's state stays as it was.
      log_.info("Google %{public}s %{public}s stopped", request.method, path);
      throw ProviderError::offline(e.what());
    } catch (const HttpAnswerRefused& e) {
      log_.error("Google %{public}s %{public}s refused: %{public}s", request.method, path,
                 e.what());
      throw ProviderError::failed("Unexpected response from Google: " + std::string(e.what()));
    }
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    // The current token is passed as the secret, since an error page may echo the request and this
    // text reaches logs and exceptions.
    auto [reason, message] = parseError(response.body, {token});
    const long status = response.status;
    if (status == 401) {
      if (!retried) {
        // Invalidating must come before asking again, so that the source knows the token was
        // rejected. The flag is never reset: a second 401 ends the request even if other faults
        // came between.
        tokens_->invalidate();
        retried = true;
        token = tokens_->accessToken();
        prepare(token);
        continue;
      }
      log_.error("Google 401 after refresh on %{public}s: %{private}s", path, message);
      throw ProviderError::needsSignIn("Google rejected the access token");
    }
    // The wait is not slept here but handed to the caller in the exception, and a 429 does not use
    // up a try.
    if (status == 429 || (status == 403 && isRateReason(reason))) {
      const double seconds = retryAfterSeconds(response.header("Retry-After"));
      log_.info("Google rate limited on %{public}s, retry in %ld s", path,
                static_cast<long>(seconds));
      throw ProviderError::rateLimited(seconds);
    }
    if (status == 403 &&
        (reason == "insufficientPermissions" || reason == "ACCESS_TOKEN_SCOPE_INSUFFICIENT")) {
      // A scope the owner did not grant: only a new sign-in helps, so every pass need not fail.
      log_.error("Google %{public}s %{public}s lacks a scope: %{private}s", request.method, path,
                 message);
      throw ProviderError::needsSignIn(
          std::string("Google did not grant access to ") +
          (path.find("/gmail/") != std::string::npos ? "Gmail" : "Google Calendar") +
          ". Sign in again and allow Norl to use it.");
    }
    // The same exception as at the end, but without an error in the log, as callers look for these
    // two statuses.
    if (status == 404 || status == 410) throw GoogleHTTPError(status, reason, message);
    // Once no try is left, or the request may not be repeated, tryAgain() is false and the 5xx
    // falls through to the general error.
    if (status >= 500 && status <= 599 && tryAgain("returned " + std::to_string(status))) continue;
    log_.error("Google %{public}s %{public}s returned %ld: %{public}s %{private}s", request.method,
               path, status, reason.value_or(""), message);
    throw GoogleHTTPError(status, reason, message);
  }
}

}  // namespace norl::google
