#pragma once

#include <optional>
#include <string>

namespace norl::google {

// What a finished Google sign-in gives.
struct GoogleSignInResult {
  std::string email;                        // the signed-in address, lower-cased
  std::optional<std::string> hostedDomain;  // present for managed organisation accounts
  std::string refreshToken;
  std::string accessToken;
  double expiresIn = 0;  // seconds
};

}  // namespace norl::google
