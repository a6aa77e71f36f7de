#include "providers/accounts/AccountSecretStoring.h"

#include "core/secrets/Keychain.h"

namespace norl::accounts {

std::optional<std::string> KeychainSecrets::get(const std::string& name) {
  return Keychain::shared().get(name);
}
void KeychainSecrets::set(const std::string& value, const std::string& name) {
  Keychain::shared().set(value, name);
}
void KeychainSecrets::remove(const std::string& name) {
  Keychain::shared().remove(name);
}

}  // namespace norl::accounts
