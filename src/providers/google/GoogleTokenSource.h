#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/secrets/SecretStoring.h"
#include "core/util/Clock.h"
#include "providers/google/AccessTokenProviding.h"
#include "providers/google/GoogleEndpoints.h"
#include "providers/google/HttpSession.h"

namespace norl::google {

// The access token of one Google account, renewed with its refresh token at the token endpoint.
// Shared by the account's mail and calendar providers and the sign-in, so an account never has
// two refreshes at once: callers that ask while a refresh runs wait for that one and get its
// token or its error. A token is reused until 60 s before it expires.
class GoogleTokenSource final : public AccessTokenProviding {
 public:
  using Supplier = std::function<std::optional<std::string>()>;
  // The last failed keyring read of the refresh token, for the owner's message.
  using ReadFailure = std::function<std::optional<SecretFailure>()>;

  struct Credentials {
    Supplier clientId;
    Supplier clientSecret;
    Supplier refreshToken;    // the keyring's "google.refresh.<account>" when empty
    ReadFailure readFailure;  // the keyring front's record when empty
  };

  // Suppliers are called afresh at every refresh (under the source's lock: they must not call
  // back into it), so a changed client id or refresh token takes effect at the next one.
  // backoff waits between the tries of a renewal that met a 5xx or a lost connection; without
  // one it is not tried again.
  GoogleTokenSource(std::string accountId, std::shared_ptr<HttpSession> session,
                    GoogleEndpoints endpoints, Credentials credentials,
                    const Clock& clock = SystemClock::shared(),
                    std::function<void(double, std::stop_token)> backoff = {});

  [[nodiscard]] std::string accessToken() override;
  // Drops the cached token; a refresh already running is left to finish (and its token kept).
  void invalidate() override;
  // Seeds the token of a fresh sign-in.
  void prime(const std::string& token, double expiresIn);

  [[nodiscard]] const std::string& accountId() const noexcept { return accountId_; }

  static constexpr double kReuseMargin = 60;
  static constexpr double kDefaultLifetime = 3600;

 private:
  std::string refreshNow(std::unique_lock<std::mutex>& lock);

  const std::string accountId_;
  std::shared_ptr<HttpSession> session_;
  const GoogleEndpoints endpoints_;
  Credentials credentials_;
  const Clock& clock_;
  const std::function<void(double, std::stop_token)> backoff_;

  std::mutex mutex_;
  std::optional<std::string> token_;
  Date expiry_;  // the distant past until a token arrives
  std::optional<std::shared_future<std::string>> inflight_;
};

}  // namespace norl::google
