#pragma once

// A source's needs-sign-in marker (a key-value entry holding the reason for the owner) and the
// source switches of the settings as the sources see them.

#include <optional>
#include <string>

#include "core/models/AppSettings.h"
#include "core/models/SourceKind.h"

namespace norl {

class NorlStore;

struct SourceState {
  // "sources.needsSignIn." + the kind's raw value.
  [[nodiscard]] static std::string key(SourceKind kind);
  [[nodiscard]] static bool needsSignIn(SourceKind kind, const NorlStore& store);
  [[nodiscard]] static std::optional<std::string> signInReason(SourceKind kind,
                                                               const NorlStore& store);
  // Logs, stores the reason and switches the source off in the settings. Never fails.
  static void markNeedsSignIn(SourceKind kind, NorlStore& store, const std::string& reason);
};

// The source's switch: calendar is always on, mail and agent always off.
[[nodiscard]] bool isSourceEnabled(const SourceSettings& settings, SourceKind kind);
// Sets the switch of github, slack, intercom or granola; other kinds have none.
void setSourceEnabled(SourceSettings& settings, SourceKind kind, bool enabled);

}  // namespace norl
