#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/models/Account.h"

namespace norl {

// Adding, reconnecting and removing accounts. Blocking calls; failures are typed errors.
class AccountConnecting {
 public:
  virtual ~AccountConnecting() = default;
  // A stop request ends the wait for the browser with a cancellation.
  virtual Account addGoogleAccount(const std::optional<std::string>& label,
                                   std::stop_token stop = {}) = 0;
  virtual Account addICloudAccount(const std::string& email, const std::string& appPassword,
                                   const std::optional<std::string>& label) = 0;
  // Whether access to this computer's calendars is granted.
  virtual bool requestEventKitAccess() = 0;
  virtual void removeAccount(const std::string& accountId) = 0;
  virtual void reconnect(const std::string& accountId, std::stop_token stop = {}) = 0;
  // Whether a Google client is built into this copy, so signing in needs none from the owner.
  [[nodiscard]] virtual bool hasBuiltInGoogleClient() const { return false; }
};

}  // namespace norl
