/*
 * Keeps the secrets in a map under one mutex, so calls from several threads take turns and none
 * reports a failure.
 */
#include "core/secrets/MemorySecrets.h"

namespace norl {

SecretLookup MemorySecrets::lookup(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  // An empty result, with neither value nor failure, means no such item.
  if (it == values_.end()) return {};
  return SecretLookup{it->second, std::nullopt};
}

std::optional<SecretFailure> MemorySecrets::store(const std::string& name,
                                                  const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[name] = value;
  return std::nullopt;
}

std::optional<SecretFailure> MemorySecrets::erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  values_.erase(name);
  return std::nullopt;
}

}  // namespace norl
