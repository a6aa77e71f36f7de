/*
 * Stores source tokens and named secrets behind one interface, either in the keyring or in memory.
 * The keyring variant holds no state of its own: each call goes to the Keychain, and a refused
 * write becomes a ProviderError. The memory variant keeps tokens and secrets in two maps under one
 * mutex, and its setters replace what was there.
 */
#include "sources/SourceCredentials.h"

#include "core/sync/ProviderError.h"

namespace norl {

std::optional<std::string> KeychainSourceCredentials::token(SourceKind kind) {
  return keychain_.get(Keychain::sourceKey(enumText(kind)));
}
void KeychainSourceCredentials::setToken(const std::string& token, SourceKind kind) {
  if (!keychain_.set(token, Keychain::sourceKey(enumText(kind))))
    throw ProviderError::failed("The keyring did not save the " + std::string(title(kind)) +
                                " sign-in. The one saved before is kept.");
}
void KeychainSourceCredentials::deleteToken(SourceKind kind) {
  keychain_.remove(Keychain::sourceKey(enumText(kind)));
}
// The name is the keyring key as it stands, in the same Keychain as the tokens, so a name equal to
// a Keychain::sourceKey result would reach that source's token.
std::optional<std::string> KeychainSourceCredentials::secret(const std::string& name) {
  return keychain_.get(name);
}
void KeychainSourceCredentials::setSecret(const std::string& value, const std::string& name) {
  if (!keychain_.set(value, name))
    throw ProviderError::failed(
        "The keyring did not save a sign-in secret. The one saved before "
        "is kept.");
}
void KeychainSourceCredentials::deleteSecret(const std::string& name) {
  keychain_.remove(name);
}

std::optional<std::string> MemorySourceCredentials::token(SourceKind kind) {
  std::lock_guard lock(mutex_);
  const auto it = tokens_.find(kind);
  if (it == tokens_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later setToken or deleteToken cannot change what
  // the caller got.
  return it->second;
}
void MemorySourceCredentials::setToken(const std::string& token, SourceKind kind) {
  std::lock_guard lock(mutex_);
  tokens_[kind] = token;
}
void MemorySourceCredentials::deleteToken(SourceKind kind) {
  std::lock_guard lock(mutex_);
  tokens_.erase(kind);
}
std::optional<std::string> MemorySourceCredentials::secret(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}
void MemorySourceCredentials::setSecret(const std::string& value, const std::string& name) {
  std::lock_guard lock(mutex_);
  secrets_[name] = value;
}
void MemorySourceCredentials::deleteSecret(const std::string& name) {
  std::lock_guard lock(mutex_);
  secrets_.erase(name);
}

}  // namespace norl
