/*
 * Builds the errors for expected provider failures, giving each case its what() text and its
 * payload. The prefix goes into the text only: offline("x") reads "Offline: x", while message()
 * stays "x".
 */
#include "core/sync/ProviderError.h"

#include <cmath>
#include <utility>

namespace norl {

ProviderError::ProviderError(Case c, std::string text, std::string message, double retryAfter)
    : TypedError<Case>(c, text), message_(std::move(message)), retryAfter_(retryAfter) {}

double ProviderError::clampRetryAfter(double seconds) noexcept {
  // NaN needs its own test because it fails every ordered comparison; infinity is cut to
  // kMaxRetryAfter.
  if (std::isnan(seconds) || seconds < 0) return 0;
  return seconds > kMaxRetryAfter ? kMaxRetryAfter : seconds;
}

ProviderError ProviderError::needsSignIn(std::string message) {
  std::string text = "Needs sign-in: " + message;
  return ProviderError(Case::needsSignIn, std::move(text), std::move(message), 0);
}

ProviderError ProviderError::rateLimited(double retryAfter) {
  // A wait of 1.9 reads "retry in 1 s", yet retryAfter() still returns 1.9.
  const double wait = clampRetryAfter(retryAfter);
  // Truncated toward zero; the clamp keeps the conversion defined.
  const auto whole = static_cast<long long>(wait);
  return ProviderError(Case::rateLimited, "Rate limited, retry in " + std::to_string(whole) + " s",
                       {}, wait);
}

ProviderError ProviderError::offline(std::string message) {
  std::string text = "Offline: " + message;
  return ProviderError(Case::offline, std::move(text), std::move(message), 0);
}

ProviderError ProviderError::failed(std::string message) {
  // Copied, because message itself is moved into the payload below.
  std::string text = message;
  return ProviderError(Case::failed, std::move(text), std::move(message), 0);
}

ProviderError ProviderError::failedForNow(std::string message) {
  ProviderError error = failed(std::move(message));
  // The case stays failed and operator== does not compare this flag, so the error equals a plain
  // failed() with the same message; only temporary() tells them apart.
  error.temporary_ = true;
  return error;
}

ProviderError ProviderError::cursorExpired() {
  return ProviderError(Case::cursorExpired, "Sync cursor expired", {}, 0);
}

}  // namespace norl
