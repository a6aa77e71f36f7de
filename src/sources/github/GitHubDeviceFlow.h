#pragma once

// GitHub's OAuth device flow: ask for a device code, let the owner type the user code on
// GitHub's page, and poll until the owner approves, refuses or lets the code expire.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sources/SourceCatalog.h"

namespace norl {

struct GitHubDeviceFlow {
  static constexpr std::string_view scope = "notifications";

  struct Code {
    std::string deviceCode;
    std::string userCode;
    std::string verificationURL;
    double expiresIn = 900;  // seconds
    double interval = 5;     // seconds, never below 5

    friend bool operator==(const Code&, const Code&) = default;
  };

  // What one poll answer says.
  struct PollResult {
    enum class Kind { token, slowDown, pending };
    Kind kind = Kind::pending;
    std::string token;
    std::optional<std::string> scope;
    std::optional<double> interval;  // of slowDown
  };

  // Waits the seconds, or less when the stop token is asked; throws Cancelled when the sign-in is
  // abandoned.
  using Sleep = std::function<void(double seconds, std::stop_token stop)>;

  // The client id of this build's GitHub OAuth app (the NORL_GITHUB_CLIENT_ID build setting).
  [[nodiscard]] static std::string clientId();
  // The GitHub web host ("github.web" in the context's hosts).
  [[nodiscard]] static std::string webBase(const SourceContext& context);

  static Code requestCode(const std::string& clientId, const SourceContext& context,
                          std::stop_token stop = {});
  // Polls at the code's interval (longer after each slow_down, never past the code's remaining
  // life) until a token with access to notifications arrives; fails when the code expires, the
  // owner refuses, or GitHub answers anything else. `stop` reaches every wait and request.
  static std::string waitForToken(const Code& code, const std::string& clientId,
                                  const SourceContext& context, const Sleep& sleep,
                                  std::stop_token stop = {});

  [[nodiscard]] static PollResult interpret(std::string_view body);
};

}  // namespace norl
