/*
 * Caches one account's access token and renews it through GoogleOAuth::refresh, merging
 * simultaneous requests into one. The first caller to find no usable token publishes a shared
 * future and runs the refresh; later callers wait on that future. The mutex guards the token, its
 * expiry and the future, and is released during the network request so that prime, invalidate and
 * other callers are not blocked.
 */
#include "providers/google/GoogleTokenSource.h"

#include "core/secrets/Keychain.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/google/GoogleOAuth.h"

namespace norl::google {

GoogleTokenSource::GoogleTokenSource(std::string accountId, std::shared_ptr<HttpSession> session,
                                     GoogleEndpoints endpoints, Credentials credentials,
                                     const Clock& clock,
                                     std::function<void(double, std::stop_token)> backoff)
    : accountId_(std::move(accountId)),
      session_(std::move(session)),
      endpoints_(std::move(endpoints)),
      credentials_(std::move(credentials)),
      clock_(clock),
      backoff_(std::move(backoff)),
      expiry_(dateFromSeconds(-1e18)) {
  const std::string item = Keychain::googleRefreshToken(accountId_);
  if (!credentials_.refreshToken)
    credentials_.refreshToken = [item] { return Keychain::shared().get(item); };
  if (!credentials_.readFailure)
    credentials_.readFailure = [item] { return Keychain::shared().lastReadFailure(item); };
}

std::string GoogleTokenSource::accessToken() {
  std::unique_lock lock(mutex_);
  // With a 3600 s lifetime the token is reused for just under 3540 s; at exactly 60 s left it is
  // renewed.
  if (token_ && toSeconds(expiry_) - toSeconds(clock_.now()) > kReuseMargin) return *token_;
  if (inflight_) {
    // Copied before unlocking, because the refreshing caller resets inflight_ when it finishes.
    const auto shared = *inflight_;
    lock.unlock();
    return shared.get();
  }
  std::promise<std::string> promise;
  inflight_ = promise.get_future().share();
  const auto shared = *inflight_;
  try {
    promise.set_value(refreshNow(lock));
  } catch (...) {
    // A failure reaches the waiters and, through the get below, this caller too. It is not cached:
    // inflight_ is cleared, so the next call tries again.
    promise.set_exception(std::current_exception());
  }
  inflight_.reset();
  lock.unlock();
  return shared.get();
}

// Entered and left with the lock held; gives it up while the request is in flight.
std::string GoogleTokenSource::refreshNow(std::unique_lock<std::mutex>& lock) {
  const auto refreshToken = credentials_.refreshToken();
  if (!refreshToken) {
    const auto failure = credentials_.readFailure();
    Log::mail.error(
        "No Google refresh token read from the keyring for %{public}s, status %{public}s",
        accountId_, failure ? std::to_string(failure->code) : std::string("missing"));
    throw ProviderError::needsSignIn(Keychain::readProblem("Google sign-in", failure));
  }
  const auto clientId = credentials_.clientId ? credentials_.clientId() : std::nullopt;
  if (!clientId || clientId->empty()) {
    Log::mail.error("No Google client id in settings");
    throw ProviderError::needsSignIn("No Google client id in Settings");
  }
  const auto clientSecret = credentials_.clientSecret ? credentials_.clientSecret() : std::nullopt;

  lock.unlock();
  GoogleTokenResponse answer;
  try {
    answer = GoogleOAuth::refresh(*refreshToken, *clientId, clientSecret, *session_, endpoints_,
                                  backoff_);
  } catch (...) {
    // accessToken clears inflight_ under this lock, so it must be held again before the error
    // leaves.
    lock.lock();
    throw;
  }
  lock.lock();
  token_ = answer.access_token;
  expiry_ = addSeconds(clock_.now(), answer.expires_in.value_or(kDefaultLifetime));
  return answer.access_token;
}

void GoogleTokenSource::invalidate() {
  std::lock_guard lock(mutex_);
  token_.reset();
  expiry_ = dateFromSeconds(-1e18);
}

// A refresh still running is not stopped and replaces this token if it succeeds.
void GoogleTokenSource::prime(const std::string& token, double expiresIn) {
  std::lock_guard lock(mutex_);
  token_ = token;
  expiry_ = addSeconds(clock_.now(), expiresIn);
}

}  // namespace norl::google
