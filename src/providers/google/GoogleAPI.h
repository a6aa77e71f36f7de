#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/sync/ProviderError.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "providers/google/AccessTokenProviding.h"
#include "providers/google/GoogleHTTPError.h"
#include "providers/google/HttpSession.h"
#include "providers/google/QuotaThrottle.h"

namespace norl::google {

// One URL query item; an absent value writes the name alone.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};
using Query = std::vector<QueryItem>;
// Request header fields beyond the ones every request carries (such as If-Match).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The one client every Google REST call goes through (Gmail, Calendar, userinfo): adds the
// bearer token, charges the account's quota before the request leaves, sends with a 60-second
// time-out, retries once after a rejected token, retries a read (GET) that met a 5xx or a dropped
// connection up to kTransientRetries times with exponential backoff when it was given a backoff
// (the clients of the sync passes; each try is charged again), and maps every failure. A POST or
// PATCH goes out on a connection of its own: libcurl sends a request again by itself when a
// reused connection dies before the answer, which only a request safe to repeat may meet.
//
//   transport failure        ProviderError.offline
//   too large, a redirect    ProviderError.failed (nothing of the answer is kept or quoted)
//   401 twice                ProviderError.needsSignIn "Google rejected the access token"
//   429, 403 rate reasons    ProviderError.rateLimited (Retry-After seconds, else 30; 0..3600)
//   404, 410, anything else  GoogleHTTPError (callers look for 404/410, then providerError())
// Immutable after construction; any number of threads may call it at once.
class GoogleAPI {
 public:
  // backoff waits between the tries of a read that met a passing fault; without one such a read
  // is not tried again (a short-lived client the owner waits on). QuotaThrottle's
  // sleepUnlessStopped is the one of real use.
  GoogleAPI(std::shared_ptr<HttpSession> session, std::shared_ptr<AccessTokenProviding> tokens,
            std::shared_ptr<QuotaThrottle> throttle, const Logger& log,
            QuotaThrottle::Sleep backoff = {});

  // The body of a 2xx answer. url is absolute and may carry its own query; query items are
  // appended after it. contentType goes out only with a body.
  [[nodiscard]] std::string data(std::string_view method, const std::string& url,
                                 const Query& query = {},
                                 const std::optional<std::string>& body = std::nullopt,
                                 std::string_view contentType = "application/json", int units = 0,
                                 const Headers& headers = {},
                                 size_t maxBytes = HttpRequest::kMaxAnswerBytes) const;

  // data() for a request that must never go out twice (a send): a transport failure after some
  // of the request had left is ProviderError.failed(uncertain) instead of offline, so that no
  // caller takes it for a safe retry.
  [[nodiscard]] std::string dataOnce(std::string_view method, const std::string& url,
                                     const std::optional<std::string>& body,
                                     std::string_view contentType, int units,
                                     const std::string& uncertain) const;

  // data() for a write that the server carries out once however often it arrives (an event made
  // under an id of ours, a label made by name): a 5xx or a lost connection is tried again as a
  // read is. JSON body type.
  [[nodiscard]] std::string dataRepeatable(std::string_view method, const std::string& url,
                                           const Query& query,
                                           const std::optional<std::string>& body, int units = 0,
                                           const Headers& headers = {}) const;

  // data() with a JSON body type, decoded as T through the JSON facade; an answer that does not
  // decode is ProviderError.failed "Unexpected response from Google".
  template <class T>
  [[nodiscard]] T json(std::string_view method, const std::string& url, const Query& query = {},
                       const std::optional<std::string>& body = std::nullopt, int units = 0,
                       size_t maxBytes = HttpRequest::kMaxAnswerBytes) const {
    return decoded<T>(data(method, url, query, body, "application/json", units, {}, maxBytes), url);
  }

  // An answer of the request to url decoded as T, as json() does.
  template <class T>
  [[nodiscard]] T decoded(const std::string& bytes, const std::string& url) const {
    try {
      return decodeJson<T>(bytes);
    } catch (const DecodeError& e) {
      decodeFailed(typeid(T).name(), url, e.what());
    }
  }

  // A record's JSON body.
  template <class T>
  [[nodiscard]] static std::string body(const T& record) {
    return encodeJson(record);
  }

  // (reason, message) of a failed answer's body: Google's error envelope when it is one (its
  // message cut to kMaxErrorText bytes), else no reason and the first 300 bytes as text (empty
  // when they are not valid UTF-8). The request's secrets are hidden in either (see ownerText).
  [[nodiscard]] static std::pair<std::optional<std::string>, std::string> parseError(
      std::string_view body, const std::vector<std::string>& secrets = {});
  // A text from an answer as the owner may see it: every secret the request carried hidden, as
  // sent or form-encoded (a proxy page may echo the request), then cut to kMaxErrorText bytes on
  // a character boundary.
  [[nodiscard]] static std::string ownerText(std::string_view text,
                                             const std::vector<std::string>& secrets);
  static constexpr size_t kMaxErrorText = 300;

  // Seconds to wait from a Retry-After value: a decimal number (fractions allowed), else 30,
  // kept within 0..3600.
  [[nodiscard]] static double retryAfterSeconds(const std::optional<std::string>& header);
  static constexpr double kDefaultRetryAfter = 30;
  static constexpr double kMaxRetryAfter = 3600;
  static constexpr double kTimeout = 60;
  // Tries after the first for a read that met a 5xx or a dropped connection; the n-th waits
  // 2^(n-1) seconds plus up to a second at random, so a burst of about 15 seconds is ridden out.
  static constexpr int kTransientRetries = 4;
  [[nodiscard]] static double backoffSeconds(int retry);
  // A whole message or thread with its bodies, or an attachment's bytes: Gmail's largest message
  // (50 MB) written in base64url, with the JSON around it.
  static constexpr size_t kMaxMailAnswerBytes = size_t{72} << 20;

  // The URL of a request: url's own query, then the items, with every "+" of the query sent as
  // %2B. ProviderError.failed "Bad URL <url>" when url does not parse.
  [[nodiscard]] static std::string buildURL(const std::string& url, const Query& query);
  // Percent-encodes a query name or value (space as %20, "+", "&", "=" encoded).
  [[nodiscard]] static std::string encodeQueryComponent(std::string_view text);
  // Percent-encodes one path segment (ids from servers or agents stay one segment).
  [[nodiscard]] static std::string encodePathSegment(std::string_view text);
  // The path of a URL, for log lines: never the query (it may carry the owner's search words).
  [[nodiscard]] static std::string pathOf(std::string_view url);

  [[nodiscard]] const std::shared_ptr<HttpSession>& session() const { return session_; }
  [[nodiscard]] const std::shared_ptr<QuotaThrottle>& throttle() const { return throttle_; }

 private:
  [[nodiscard]] std::string perform(std::string_view method, const std::string& url,
                                    const Query& query, const std::optional<std::string>& body,
                                    std::string_view contentType, int units,
                                    const std::string* uncertain, const Headers& headers,
                                    size_t maxBytes, bool repeatable) const;
  [[noreturn]] void decodeFailed(const char* type, const std::string& url,
                                 const std::string& error) const;
  // Charges the units of one try; ProviderError.offline when the pass is stopped meanwhile.
  void charge(int units, std::string_view method, const std::string& path) const;

  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<AccessTokenProviding> tokens_;
  std::shared_ptr<QuotaThrottle> throttle_;
  const Logger& log_;
  QuotaThrottle::Sleep backoff_;
};

}  // namespace norl::google
