#pragma once

// The request path of every web source: send a request, judge its status, decode its body, and
// turn each failure into the ProviderError the sync engine and the settings understand.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/models/SourceKind.h"
#include "core/sync/ProviderError.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "core/util/MonotonicClock.h"
#include "sources/SourceSession.h"

namespace norl {

// Spaces the callers that pass it by at least minInterval seconds (0 or less: no spacing). The
// first caller never waits.
class RequestGate {
 public:
  explicit RequestGate(double minInterval, MonotonicClock& clock = SystemMonotonicClock::shared());

  [[nodiscard]] double minInterval() const { return minInterval_; }
  // Returns when the caller may send; never fails (a stop ends the wait early).
  void wait(std::stop_token stop = {});

 private:
  double minInterval_;
  MonotonicClock& clock_;
  std::mutex mutex_;
  std::optional<double> last_;
};

class SourceHTTP {
 public:
  // A server's wait is kept within [0, kMaxRetryAfter] seconds; an unbounded one would park the
  // source for good.
  static constexpr double kMaxRetryAfter = 3600;
  // The wait of a rate limit that names none.
  static constexpr double kDefaultRetryAfter = 60;

  SourceHTTP(SourceKind kind, std::shared_ptr<SourceSession> session,
             std::shared_ptr<RequestGate> gate = nullptr);

  [[nodiscard]] SourceKind kind() const { return kind_; }
  [[nodiscard]] const std::shared_ptr<SourceSession>& session() const { return session_; }
  [[nodiscard]] const std::shared_ptr<RequestGate>& gate() const { return gate_; }

  // Sends the request as built by the caller and returns the answer whatever its status. A
  // transport failure is ProviderError offline, a redirect or an answer over the request's limit
  // is failed; Cancelled passes through. endpoint ("GET /user")
  // names the call in messages and log lines only.
  HttpResponse send(const HttpRequest& request, std::string_view endpoint,
                    std::stop_token stop = {}) const;
  // Returns when the status is in ok; otherwise raises rate limited (429, or 403 with a
  // Retry-After), needs sign-in (401) or failed. Never reads the body.
  void check(const HttpResponse& response, std::string_view endpoint,
             const std::set<int>& ok) const;
  // The Retry-After header as seconds, within [0, kMaxRetryAfter]; nothing when absent or not a
  // number (the HTTP-date form included).
  [[nodiscard]] static std::optional<double> retryAfter(const HttpResponse& response);

  // The body decoded as T (a record with fromJson, or nlohmann::json); failed with
  // title + " " + endpoint + ": unexpected response" when it does not decode.
  template <class T>
  [[nodiscard]] T decode(std::string_view body, std::string_view endpoint) const {
    try {
      return decodeJson<T>(body);
    } catch (const DecodeError& e) {
      throw unexpected(endpoint, e.what());
    } catch (const nlohmann::json::exception& e) {
      throw unexpected(endpoint, e.what());
    }
  }

  // The kind's title and raw value, for messages and log lines.
  [[nodiscard]] std::string title() const { return std::string(norl::title(kind_)); }
  [[nodiscard]] std::string logName() const { return std::string(enumText(kind_)); }

 private:
  [[nodiscard]] ProviderError unexpected(std::string_view endpoint, std::string_view why) const;

  SourceKind kind_;
  std::shared_ptr<SourceSession> session_;
  std::shared_ptr<RequestGate> gate_;
};

}  // namespace norl
