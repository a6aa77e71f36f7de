/*
 * Picks the OAuth client to sign in with: an id from Settings wins over the pair compiled in
 * through the macros, and that pair counts only when its id has the expected suffix.
 */
#include "providers/google/GoogleClient.h"

#ifndef NORL_GOOGLE_CLIENT_ID
#define NORL_GOOGLE_CLIENT_ID ""
#endif
#ifndef NORL_GOOGLE_CLIENT_SECRET
#define NORL_GOOGLE_CLIENT_SECRET ""
#endif

namespace norl::google {

namespace {
std::string_view trimSpacesTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<GoogleClient> GoogleClient::bundled() {
  return bundled(NORL_GOOGLE_CLIENT_ID, NORL_GOOGLE_CLIENT_SECRET);
}

std::optional<GoogleClient> GoogleClient::bundled(std::string_view id, std::string_view secret) {
  id = trimSpacesTabs(id);
  // An id that is only the suffix fails the size test, which also keeps the subtraction after it
  // from wrapping around on shorter ids.
  if (id.size() <= idSuffix.size() || id.substr(id.size() - idSuffix.size()) != idSuffix)
    return std::nullopt;
  GoogleClient c{std::string(id), std::nullopt};
  if (!secret.empty()) c.secret = std::string(secret);
  return c;
}

std::optional<GoogleClient> GoogleClient::resolve(const std::optional<std::string>& settingsId,
                                                  const std::optional<std::string>& settingsSecret,
                                                  const std::optional<GoogleClient>& bundled) {
  if (settingsId) {
    const std::string_view id = trimSpacesTabs(*settingsId);
    // A Settings id is not held to the suffix, and the built-in secret is never paired with it.
    if (!id.empty()) return GoogleClient{std::string(id), settingsSecret};
  }
  return bundled;
}

}  // namespace norl::google
