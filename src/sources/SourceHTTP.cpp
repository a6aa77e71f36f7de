/*
 * Carries a source's request from the optional gate through the session to a judged answer,
 * turning transport and status failures into ProviderError. Callers run send(), then check() with
 * the statuses they accept, then decode(), because send() returns error statuses as ordinary
 * answers. The gate's last send time is the only state that changes between calls, and its mutex
 * guards it.
 */
#include "sources/SourceHTTP.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/util/Text.h"

namespace norl {

RequestGate::RequestGate(double minInterval, MonotonicClock& clock)
    : minInterval_(minInterval), clock_(clock) {}

void RequestGate::wait(std::stop_token stop) {
  if (!(minInterval_ > 0)) return;
  // The lock is held through the sleep, so callers queue up and leave one at a time. With an
  // interval of 1 s, a last send at 10.0 and the clock at 10.3, the caller sleeps 0.7 s.
  std::lock_guard lock(mutex_);
  if (last_) {
    const double delay = *last_ + minInterval_ - clock_.now();
    if (delay > 0) clock_.sleep(delay, stop);
  }
  // Read again after the sleep, so the next caller is spaced from the real departure, not from the
  // arrival.
  last_ = clock_.now();
}

SourceHTTP::SourceHTTP(SourceKind kind, std::shared_ptr<SourceSession> session,
                       std::shared_ptr<RequestGate> gate)
    : kind_(kind), session_(std::move(session)), gate_(std::move(gate)) {}

HttpResponse SourceHTTP::send(const HttpRequest& request, std::string_view endpoint,
                              std::stop_token stop) const {
  // A stop during this wait only ends it early; perform() then sees the stop and throws Cancelled.
  if (gate_) gate_->wait(stop);
  try {
    HttpResponse response = session_->perform(request, stop);
    if (response.status < 100 || response.status > 999) {
      Log::sources.error("%{public}s %{public}s: response is not HTTP", logName(), endpoint);
      throw ProviderError::failed(title() + " " + std::string(endpoint) + ": response is not HTTP");
    }
    return response;
  } catch (const TransportError& e) {
    Log::sources.info("%{public}s %{public}s unreachable: %ld", logName(), endpoint, e.code());
    throw ProviderError::offline(title() + " " + std::string(endpoint) + ": " + e.what());
  } catch (const AnswerRefused& e) {
    Log::sources.error("%{public}s %{public}s refused: %{public}s", logName(), endpoint, e.what());
    throw ProviderError::failed(title() + " " + std::string(endpoint) + ": " + e.what());
  }
}

void SourceHTTP::check(const HttpResponse& response, std::string_view endpoint,
                       const std::set<int>& ok) const {
  const int status = response.status;
  if (ok.contains(status)) return;
  const auto wait = retryAfter(response);
  // A plain 403 is a refusal, but one with a readable Retry-After is a rate limit. So 403 with
  // "120" waits 120 s, 403 with a date fails, and 429 without a number waits 60 s.
  if (status == 429 || (status == 403 && wait)) {
    const double seconds = wait.value_or(kDefaultRetryAfter);
    Log::sources.error("%{public}s %{public}s rate limited: HTTP %ld, retry in %ld s", logName(),
                       endpoint, status, static_cast<long>(seconds));
    throw ProviderError::rateLimited(seconds);
  }
  Log::sources.error("%{public}s %{public}s failed: HTTP %ld", logName(), endpoint, status);
  if (status == 401) throw ProviderError::needsSignIn(title() + " refused the credential");
  throw ProviderError::failed(title() + " " + std::string(endpoint) + " failed: HTTP " +
                              std::to_string(status));
}

std::optional<double> SourceHTTP::retryAfter(const HttpResponse& response) {
  const auto header = response.header("Retry-After");
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign is stripped by hand; a second sign then
  // fails the digit test below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits with an optional fraction and exponent; "inf", "nan" and dates are not numbers here.
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
    return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be a number: "30 s" stops at the space and gives nothing.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range)
    value = std::numeric_limits<double>::infinity();
  else if (error != std::errc())
    return std::nullopt;
  // A negative wait still counts as one that was named: "-5" gives 0, while "7200" is cut to 3600.
  if (negative || !(value >= 0)) return 0.0;
  return value > kMaxRetryAfter ? kMaxRetryAfter : value;
}

ProviderError SourceHTTP::unexpected(std::string_view endpoint, std::string_view why) const {
  // The decoder's reason goes to the log only; the error's message stays general.
  Log::sources.error("%{public}s %{public}s: unexpected JSON: %{public}s", logName(), endpoint,
                     why);
  return ProviderError::failed(title() + " " + std::string(endpoint) + ": unexpected response");
}

}  // namespace norl
