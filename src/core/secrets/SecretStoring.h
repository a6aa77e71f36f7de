#pragma once

#include <optional>
#include <string>

namespace norl {

// Why the system's secret store refused a read or a write: its status code and its message.
struct SecretFailure {
  int code = 0;
  std::string message;

  bool operator==(const SecretFailure&) const = default;
};

// The answer of one read: the value; nothing (no such item); or a failure.
struct SecretLookup {
  std::optional<std::string> value;
  std::optional<SecretFailure> failure;
};

// A place that keeps named secrets: the Secret Service in the running program, memory in tests
// and sample mode. Implementations are safe to call from any thread.
class SecretStoring {
 public:
  virtual ~SecretStoring() = default;
  // The secret of that name; a missing item is neither value nor failure.
  [[nodiscard]] virtual SecretLookup lookup(const std::string& name) = 0;
  // Stores value under name, replacing an earlier value in one step: when it fails, the earlier
  // value is still there.
  [[nodiscard]] virtual std::optional<SecretFailure> store(const std::string& name,
                                                           const std::string& value) = 0;
  // Removes the secret of that name; a missing item is no failure.
  virtual std::optional<SecretFailure> erase(const std::string& name) = 0;
};

}  // namespace norl
