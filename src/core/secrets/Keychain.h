#pragma once

// The one front to the program's secrets (refresh tokens, app passwords, agent tokens, source
// keys): reads, writes and deletes named items of the system's keyring through a SecretStoring
// backend, logs failures, and remembers the last failed read of each name so a caller can tell
// the owner why a saved secret could not be opened.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/SecretStoring.h"

namespace norl {

class Keychain {
 public:
  explicit Keychain(std::shared_ptr<SecretStoring> backend);

  // The process-wide front, over the Secret Service unless useBackend() put another in place.
  static Keychain& shared();
  // Puts another backend in place (memory for sample mode and tests); returns the old one.
  std::shared_ptr<SecretStoring> useBackend(std::shared_ptr<SecretStoring> backend);

  // The secret of that name, or nothing. Never throws: a failed read is logged and recorded.
  [[nodiscard]] std::optional<std::string> get(const std::string& name);
  // Stores value under name. Returns false when the keyring refused: the failure is logged and
  // the earlier secret, if any, stays. Never throws.
  bool set(const std::string& value, const std::string& name);
  // Removes the secret of that name; a missing one is no error. Never throws.
  void remove(const std::string& name);

  // The failure of the last read of that name, unless a later read found the item or found
  // none.
  [[nodiscard]] std::optional<SecretFailure> lastReadFailure(const std::string& name) const;

  // A sentence for the owner on why the saved `what` is not available.
  [[nodiscard]] static std::string readProblem(std::string_view what,
                                               const std::optional<SecretFailure>& failure);

  // Item names.
  [[nodiscard]] static std::string googleRefreshToken(std::string_view accountId);
  [[nodiscard]] static std::string googleClientSecret();
  [[nodiscard]] static std::string icloudPassword(std::string_view accountId);
  [[nodiscard]] static std::string agentToken(std::string_view agentId);
  // kindText: the stored text of the source kind ("github", "slack", ...).
  [[nodiscard]] static std::string sourceKey(std::string_view kindText);
  [[nodiscard]] static std::string slackRefreshToken();
  [[nodiscard]] static std::string slackTokenExpiry();

 private:
  std::shared_ptr<SecretStoring> backend() const;
  void recordReadFailure(const std::string& name, const std::optional<SecretFailure>& failure);

  mutable std::mutex mutex_;  // held for one map or pointer operation, never across a call out
  std::shared_ptr<SecretStoring> backend_;
  std::map<std::string, SecretFailure> failures_;
};

}  // namespace norl
