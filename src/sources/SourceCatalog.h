#pragma once

// What the factory and the connector know of each source: how to build it and how to check a
// pasted credential. A source adds its entry to SourceCatalog::builtIn() (BuiltInSources.cpp).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/AppSettings.h"
#include "core/models/SourceKind.h"
#include "core/sync/SourceProvider.h"
#include "core/util/Clock.h"
#include "core/util/MonotonicClock.h"
#include "sources/SourceCredentials.h"
#include "sources/SourceSession.h"

namespace norl {

// What every source object is built with.
struct SourceContext {
  std::shared_ptr<SourceSession> session;
  std::shared_ptr<SourceCredentials> credentials;
  const Clock* clock = &SystemClock::shared();
  MonotonicClock* monotonic = &SystemMonotonicClock::shared();
  // Base addresses that replace a service's own, by name ("slack.api", "slack.web", ...): how
  // tests point a source at a local server.
  std::map<std::string, std::string, std::less<>> hosts;

  // The shared session and the keyring.
  [[nodiscard]] static SourceContext standard();

  // The replacement for `name` when one is set and is an https address (or http on this
  // computer's loopback), else `standard`.
  [[nodiscard]] std::string host(std::string_view name, std::string_view standard) const;
  [[nodiscard]] Date now() const { return clock->now(); }
};

// What the connector stores once a pasted credential was accepted, besides the token itself.
struct ConnectPlan {
  // Records the identity in the settings; the connector switches the source on in the same
  // update.
  std::function<void(SourceSettings&)> settings;
  // Key-value entries to remove (bookmarks a new credential makes stale).
  std::vector<std::string> removeValues;
  // Named secrets to delete (those of an earlier browser sign-in).
  std::vector<std::string> deleteSecrets;
  // The confirmation for the owner ("Connected as ...").
  std::string confirmation;
};

struct SourceEntry {
  SourceKind kind = SourceKind::agent;
  // A new source object.
  std::function<std::shared_ptr<SourceProvider>(const SourceContext&)> make;
  // Checks a pasted credential (already trimmed) with the service; raises the service's errors
  // (ProviderError needsSignIn when it refused the credential). Empty for a source that has no
  // credential.
  std::function<ConnectPlan(const std::string& credential, const SourceContext&)> check;
};

class SourceCatalog {
 public:
  SourceCatalog() = default;
  explicit SourceCatalog(std::vector<SourceEntry> entries) : entries_(std::move(entries)) {}

  // Every source this program has.
  [[nodiscard]] static SourceCatalog builtIn();

  [[nodiscard]] const SourceEntry* find(SourceKind kind) const;
  void add(SourceEntry entry);

 private:
  std::vector<SourceEntry> entries_;
};

}  // namespace norl
