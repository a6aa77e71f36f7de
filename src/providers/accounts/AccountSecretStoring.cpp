#include "providers/accounts/AccountSecretStoring.h"

#include "core/secrets/Keychain.h"
#include "core/sync/ProviderError.h"

namespace norl::accounts {

std::optional<std::string> KeychainSecrets::get(const std::string& name) {
  return Keychain::shared().get(name);
}
void KeychainSecrets::set(const std::string& value, const std::string& name) {
  // An account whose secret is not kept would show connected and fail at its first sync.
  if (!Keychain::shared().set(value, name))
    throw ProviderError::failed(
        "The keyring did not save the sign-in, so the account was not connected. Norl keeps "
        "passwords and tokens only in the keyring: start the desktop's keyring, then try again.");
}
void KeychainSecrets::remove(const std::string& name) {
  Keychain::shared().remove(name);
}

}  // namespace norl::accounts
