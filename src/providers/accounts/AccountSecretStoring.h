#pragma once

#include <optional>
#include <string>

namespace norl::accounts {

// Named secrets as the providers use them (not the keyring backend interface of the core).
class AccountSecretStoring {
 public:
  virtual ~AccountSecretStoring() = default;
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& name) = 0;
  // Throws a ProviderError when the secret was not saved; the one saved before is kept.
  virtual void set(const std::string& value, const std::string& name) = 0;
  virtual void remove(const std::string& name) = 0;
};

// Forwards to the process's Keychain front: a failed read gives none (logged there); a failed
// write throws, so nothing is kept that depends on the secret.
class KeychainSecrets final : public AccountSecretStoring {
 public:
  [[nodiscard]] std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& value, const std::string& name) override;
  void remove(const std::string& name) override;
};

}  // namespace norl::accounts
