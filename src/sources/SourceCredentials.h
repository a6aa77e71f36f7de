#pragma once

// Where the sources keep their tokens and named secrets: the keyring in the running program,
// memory for checking a credential without storing it (and in tests). A read that fails gives
// nothing; a write the keyring refuses throws ProviderError failed (the keyring front logs it and
// keeps the earlier value), so no caller reports a sign-in that was not stored.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/models/SourceKind.h"
#include "core/secrets/Keychain.h"

namespace norl {

class SourceCredentials {
 public:
  virtual ~SourceCredentials() = default;
  [[nodiscard]] virtual std::optional<std::string> token(SourceKind kind) = 0;
  // Both setters throw ProviderError failed when the value was not stored.
  virtual void setToken(const std::string& token, SourceKind kind) = 0;
  virtual void deleteToken(SourceKind kind) = 0;
  [[nodiscard]] virtual std::optional<std::string> secret(const std::string& name) = 0;
  virtual void setSecret(const std::string& value, const std::string& name) = 0;
  virtual void deleteSecret(const std::string& name) = 0;
};

// Tokens under "source." + the kind's raw value, secrets under their own names.
class KeychainSourceCredentials final : public SourceCredentials {
 public:
  explicit KeychainSourceCredentials(Keychain& keychain = Keychain::shared())
      : keychain_(keychain) {}

  [[nodiscard]] std::optional<std::string> token(SourceKind kind) override;
  void setToken(const std::string& token, SourceKind kind) override;
  void deleteToken(SourceKind kind) override;
  [[nodiscard]] std::optional<std::string> secret(const std::string& name) override;
  void setSecret(const std::string& value, const std::string& name) override;
  void deleteSecret(const std::string& name) override;

 private:
  Keychain& keychain_;
};

class MemorySourceCredentials final : public SourceCredentials {
 public:
  explicit MemorySourceCredentials(std::map<SourceKind, std::string> tokens = {})
      : tokens_(std::move(tokens)) {}

  [[nodiscard]] std::optional<std::string> token(SourceKind kind) override;
  void setToken(const std::string& token, SourceKind kind) override;
  void deleteToken(SourceKind kind) override;
  [[nodiscard]] std::optional<std::string> secret(const std::string& name) override;
  void setSecret(const std::string& value, const std::string& name) override;
  void deleteSecret(const std::string& name) override;

 private:
  std::mutex mutex_;
  std::map<SourceKind, std::string> tokens_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace norl
