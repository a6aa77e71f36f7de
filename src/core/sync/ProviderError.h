#pragma once

#include <string>

#include "core/util/Error.h"

namespace norl {

enum class ProviderErrorCase { needsSignIn, rateLimited, offline, failed, cursorExpired };

// The error every provider and source raises for an expected failure. what() is the owner-facing
// text: "Needs sign-in: ...", "Rate limited, retry in N s", "Offline: ...", the message itself,
// "Sync cursor expired".
class ProviderError : public TypedError<ProviderErrorCase> {
 public:
  using Case = ProviderErrorCase;

  // A server's wait is kept within [0, kMaxRetryAfter] seconds: a NaN, negative or huge value must
  // neither stall a loop nor overflow when it becomes a duration.
  static constexpr double kMaxRetryAfter = 86400;

  // The credentials no longer work; syncing stops until the owner signs in again.
  [[nodiscard]] static ProviderError needsSignIn(std::string message);
  // The server asked to wait at least retryAfter seconds.
  [[nodiscard]] static ProviderError rateLimited(double retryAfter);
  // The network was unreachable; the account's state is unchanged.
  [[nodiscard]] static ProviderError offline(std::string message);
  // Any other failure, with a message fit for the owner.
  [[nodiscard]] static ProviderError failed(std::string message);
  // A failure the server itself calls passing (a 5xx answer, an IMAP "try again later"): the same
  // request may succeed later. A failed() whose temporary() is true.
  [[nodiscard]] static ProviderError failedForNow(std::string message);
  // The incremental position is no longer valid; a full sync is needed.
  [[nodiscard]] static ProviderError cursorExpired();

  // The payload of needsSignIn, offline and failed (empty for the other cases).
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The payload of rateLimited, already clamped (0 for the other cases).
  [[nodiscard]] double retryAfter() const noexcept { return retryAfter_; }
  // A failure that is expected to pass: offline, rate limited, or failedForNow.
  [[nodiscard]] bool temporary() const noexcept {
    return code() == Case::offline || code() == Case::rateLimited || temporary_;
  }

  // Same case and equal payloads.
  friend bool operator==(const ProviderError& a, const ProviderError& b) {
    return a.code() == b.code() && a.message_ == b.message_ && a.retryAfter_ == b.retryAfter_;
  }

  [[nodiscard]] static double clampRetryAfter(double seconds) noexcept;

 private:
  ProviderError(Case c, std::string text, std::string message, double retryAfter);
  std::string message_;
  double retryAfter_ = 0;
  bool temporary_ = false;
};

}  // namespace norl
