/*
 * Passes each read, write and delete of a named secret to the current backend and logs the
 * failures. Reads also keep failures_ up to date, which lastReadFailure() answers from and
 * readProblem() can word for the owner. One mutex guards the backend pointer and that map, and is
 * released before the backend or the log is called. The static functions at the end build the item
 * names, so changing one loses track of secrets already stored under it.
 */
#include "core/secrets/Keychain.h"

#include "core/secrets/SecretServiceSecrets.h"
#include "core/util/Log.h"

namespace norl {

Keychain::Keychain(std::shared_ptr<SecretStoring> backend) : backend_(std::move(backend)) {}

Keychain& Keychain::shared() {
  static Keychain keychain(std::make_shared<SecretServiceSecrets>());
  return keychain;
}

// The swap leaves the old backend in the parameter, which is returned. Failures recorded so far
// came from that backend, so they are dropped.
std::shared_ptr<SecretStoring> Keychain::useBackend(std::shared_ptr<SecretStoring> backend) {
  std::lock_guard lock(mutex_);
  std::swap(backend_, backend);
  failures_.clear();
  return backend;
}

// Hands out a shared copy, so a call under way keeps its backend alive when useBackend() replaces
// it.
std::shared_ptr<SecretStoring> Keychain::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

std::optional<std::string> Keychain::get(const std::string& name) {
  SecretLookup found = backend()->lookup(name);
  if (found.value) {
    std::lock_guard lock(mutex_);
    failures_.erase(name);
    return std::move(found.value);
  }
  recordReadFailure(name, found.failure);
  return std::nullopt;
}

// A lookup with neither value nor failure means no such item, which also clears an older failure
// of that name.
void Keychain::recordReadFailure(const std::string& name,
                                 const std::optional<SecretFailure>& failure) {
  if (!failure) {
    std::lock_guard lock(mutex_);
    failures_.erase(name);
    return;
  }
  Log::core.error("Keyring read failed for %{public}s: %d %{public}s", name, failure->code,
                  failure->message.empty() ? std::string("unknown error") : failure->message);
  std::lock_guard lock(mutex_);
  failures_[name] = *failure;
}

bool Keychain::set(const std::string& value, const std::string& name) {
  if (auto failure = backend()->store(name, value)) {
    Log::core.error("Keyring write failed for %{public}s: %d %{public}s", name, failure->code,
                    failure->message);
    return false;
  }
  return true;
}

void Keychain::remove(const std::string& name) {
  // A secret that should be gone but is not deserves a trace.
  if (auto failure = backend()->erase(name))
    Log::core.error("Keyring delete failed for %{public}s: %d %{public}s", name, failure->code,
                    failure->message);
}

std::optional<SecretFailure> Keychain::lastReadFailure(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// With no failure and what = "password" this gives "No saved password"; a failure with code 2 and
// no message ends in "(unknown error, 2)".
std::string Keychain::readProblem(std::string_view what,
                                  const std::optional<SecretFailure>& failure) {
  if (!failure) return "No saved " + std::string(what);
  return "Norl could not open the saved " + std::string(what) + " in the keyring (" +
         (failure->message.empty() ? std::string("unknown error") : failure->message) + ", " +
         std::to_string(failure->code) + ")";
}

std::string Keychain::googleRefreshToken(std::string_view accountId) {
  return "google.refresh." + std::string(accountId);
}
std::string Keychain::googleClientSecret() {
  return "google.client.secret";
}
std::string Keychain::icloudPassword(std::string_view accountId) {
  return "icloud.password." + std::string(accountId);
}
std::string Keychain::agentToken(std::string_view agentId) {
  return "agent.token." + std::string(agentId);
}
std::string Keychain::sourceKey(std::string_view kindText) {
  return "source." + std::string(kindText);
}
std::string Keychain::slackRefreshToken() {
  return "source.slack.refresh";
}
std::string Keychain::slackTokenExpiry() {
  return "source.slack.expiry";
}

}  // namespace norl
