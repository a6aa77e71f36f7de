#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/sync/ProviderError.h"
#include "core/util/Error.h"

namespace norl::google {

// A Google answer with a failing status that the caller may want to look at (404, 410) before
// it becomes a ProviderError through providerError(). Status 0: the answer was not HTTP.
class GoogleHTTPError : public NorlError {
 public:
  GoogleHTTPError(long status, std::optional<std::string> reason, std::string message);

  [[nodiscard]] long status() const noexcept { return status_; }
  [[nodiscard]] const std::optional<std::string>& reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const GoogleHTTPError& a, const GoogleHTTPError& b) {
    return a.status_ == b.status_ && a.reason_ == b.reason_ && a.message_ == b.message_;
  }

 private:
  long status_;
  std::optional<std::string> reason_;
  std::string message_;
};

// The error the Google providers' callers see: a GoogleHTTPError becomes ProviderError.failed
// with "Google returned <status>: <message>" (failedForNow for a 5xx, which passes); everything
// else is returned unchanged.
[[nodiscard]] std::exception_ptr providerError(std::exception_ptr error);
// Rethrows the current exception mapped by providerError(); use inside a catch block.
[[noreturn]] void rethrowAsProviderError();

}  // namespace norl::google
