#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norl::google {

// An OAuth client of the installed-app kind.
struct GoogleClient {
  std::string id;
  std::optional<std::string> secret;

  // The client built into this program (the NORL_GOOGLE_CLIENT_ID and NORL_GOOGLE_CLIENT_SECRET
  // build settings, empty by default), or none.
  [[nodiscard]] static std::optional<GoogleClient> bundled();
  // The id, trimmed of spaces and tabs, counts only when it ends with Google's installed-app
  // client suffix; the secret is kept only when not empty.
  [[nodiscard]] static std::optional<GoogleClient> bundled(std::string_view id,
                                                           std::string_view secret);

  // The client to sign in with: a Settings id (trimmed of spaces and tabs, when not empty then)
  // with the Settings secret as it is, else the built-in client.
  [[nodiscard]] static std::optional<GoogleClient> resolve(
      const std::optional<std::string>& settingsId,
      const std::optional<std::string>& settingsSecret, const std::optional<GoogleClient>& bundled);

  bool operator==(const GoogleClient&) const = default;

  static constexpr std::string_view idSuffix = ".apps.googleusercontent.com";
};

}  // namespace norl::google
