/*
 * Builds the error for a failing Google answer and turns it into the provider error that callers
 * handle.
 */
#include "providers/google/GoogleHTTPError.h"

#include <utility>

namespace norl::google {

// The base class is built before the members, so reason and message are still whole when its text
// is put together.
GoogleHTTPError::GoogleHTTPError(long status, std::optional<std::string> reason,
                                 std::string message)
    : NorlError("Google HTTP " + std::to_string(status) + " " + reason.value_or("") + ": " +
                message),
      status_(status),
      reason_(std::move(reason)),
      message_(std::move(message)) {}

std::exception_ptr providerError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const GoogleHTTPError& e) {
    std::string text = "Google returned " + std::to_string(e.status()) + ": " + e.message();
    // A server fault passes: a change it did not take may be sent again.
    if (e.status() >= 500 && e.status() <= 599)
      return std::make_exception_ptr(ProviderError::failedForNow(std::move(text)));
    return std::make_exception_ptr(ProviderError::failed(std::move(text)));
  } catch (...) {
    // The same pointer goes back, so an error that is already a ProviderError keeps its type.
    return error;
  }
}

void rethrowAsProviderError() {
  std::rethrow_exception(providerError(std::current_exception()));
}

}  // namespace norl::google
