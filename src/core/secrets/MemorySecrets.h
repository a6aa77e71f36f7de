#pragma once

#include <map>
#include <mutex>

#include "core/secrets/SecretStoring.h"

namespace norl {

// Secrets held in memory only, for tests and sample mode; never touches the keyring.
class MemorySecrets final : public SecretStoring {
 public:
  MemorySecrets() = default;
  explicit MemorySecrets(std::map<std::string, std::string> initial)
      : values_(std::move(initial)) {}

  [[nodiscard]] SecretLookup lookup(const std::string& name) override;
  [[nodiscard]] std::optional<SecretFailure> store(const std::string& name,
                                                   const std::string& value) override;
  std::optional<SecretFailure> erase(const std::string& name) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace norl
