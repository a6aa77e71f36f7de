#pragma once

// Where the agent server keeps the plain agent tokens, so a token can be shown to the owner again.
// The database only ever holds a token's SHA-256.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace norl {

class AgentSecretStoring {
 public:
  virtual ~AgentSecretStoring() = default;
  // None of these fails towards the caller.
  virtual void set(const std::string& value, const std::string& key) = 0;
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
};

// The system keyring, through the program's one Keychain front (failures are logged there).
class KeychainAgentSecrets final : public AgentSecretStoring {
 public:
  void set(const std::string& value, const std::string& key) override;
  [[nodiscard]] std::optional<std::string> get(const std::string& key) override;
  void remove(const std::string& key) override;
};

// Held in memory only: for tests and runs without a keyring.
class MemoryAgentSecrets final : public AgentSecretStoring {
 public:
  void set(const std::string& value, const std::string& key) override;
  [[nodiscard]] std::optional<std::string> get(const std::string& key) override;
  void remove(const std::string& key) override;

 private:
  std::mutex lock_;
  std::map<std::string, std::string> values_;
};

}  // namespace norl
