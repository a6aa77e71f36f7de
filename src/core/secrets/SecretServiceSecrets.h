#pragma once

#include <mutex>
#include <string>

#include "core/secrets/SecretStoring.h"

namespace norl {

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC ...) over D-Bus,
// through libsecret: one item per name with the attributes service = Log::subsystem and
// account = the name, in the default collection. There is deliberately no file fallback: when no
// Secret Service answers, every operation reports the failure.
class SecretServiceSecrets final : public SecretStoring {
 public:
  // busName: the D-Bus name of the service; tests may point it at a name nobody owns.
  explicit SecretServiceSecrets(std::string busName = "org.freedesktop.secrets");
  ~SecretServiceSecrets() override;
  SecretServiceSecrets(const SecretServiceSecrets&) = delete;
  SecretServiceSecrets& operator=(const SecretServiceSecrets&) = delete;

  [[nodiscard]] SecretLookup lookup(const std::string& name) override;
  [[nodiscard]] std::optional<SecretFailure> store(const std::string& name,
                                                   const std::string& value) override;
  std::optional<SecretFailure> erase(const std::string& name) override;

 private:
  // The service connection, opened on first use and again after a failure to open.
  void* service(std::optional<SecretFailure>& failure);

  std::string busName_;
  std::mutex mutex_;
  void* service_ = nullptr;  // SecretService*
};

}  // namespace norl
