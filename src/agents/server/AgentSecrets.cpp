/*
 * Stores agent tokens by key, either by forwarding to the shared Keychain or in a map guarded by a
 * mutex. Setting an existing key in the map replaces its value, and removing an absent one does
 * nothing.
 */
#include "agents/server/AgentSecrets.h"

#include "core/secrets/Keychain.h"

namespace norl {

void KeychainAgentSecrets::set(const std::string& value, const std::string& key) {
  Keychain::shared().set(value, key);
}
std::optional<std::string> KeychainAgentSecrets::get(const std::string& key) {
  return Keychain::shared().get(key);
}
void KeychainAgentSecrets::remove(const std::string& key) {
  Keychain::shared().remove(key);
}

void MemoryAgentSecrets::set(const std::string& value, const std::string& key) {
  std::lock_guard g(lock_);
  values_[key] = value;
}
std::optional<std::string> MemoryAgentSecrets::get(const std::string& key) {
  std::lock_guard g(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, made while the lock is held.
  return it->second;
}
void MemoryAgentSecrets::remove(const std::string& key) {
  std::lock_guard g(lock_);
  values_.erase(key);
}

}  // namespace norl
