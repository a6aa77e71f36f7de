/*
 * Records that a source needs a new sign-in and maps each kind to its switch in the settings. The
 * store entry holds the reason, and its mere presence is the needs-sign-in flag. Marking a source
 * also switches it off, so SourceFactory::providers() leaves it out the next time it runs.
 */
#include "sources/SourceState.h"

#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {

std::string SourceState::key(SourceKind kind) {
  return "sources.needsSignIn." + std::string(enumText(kind));
}

bool SourceState::needsSignIn(SourceKind kind, const NorlStore& store) {
  return store.value(key(kind)).has_value();
}

std::optional<std::string> SourceState::signInReason(SourceKind kind, const NorlStore& store) {
  return store.value(key(kind));
}

void SourceState::markNeedsSignIn(SourceKind kind, NorlStore& store, const std::string& reason) {
  Log::sources.error("%{public}s needs sign-in, source disabled: %{public}s", enumText(kind),
                     reason);
  // The reason is written first, so if that throws, the source is not switched off without one.
  store.setValue(reason, key(kind));
  store.updateSettings([kind](AppSettings& s) { setSourceEnabled(s.sources, kind, false); });
}

bool isSourceEnabled(const SourceSettings& settings, SourceKind kind) {
  switch (kind) {
    case SourceKind::calendar:
      return true;
    case SourceKind::github:
      return settings.githubEnabled;
    case SourceKind::slack:
      return settings.slackEnabled;
    case SourceKind::intercom:
      return settings.intercomEnabled;
    case SourceKind::granola:
      return settings.granolaEnabled;
    case SourceKind::mail:
    case SourceKind::agent:
      return false;
  }
  // Reached only for a value outside the enumerators above.
  return false;
}

void setSourceEnabled(SourceSettings& settings, SourceKind kind, bool enabled) {
  switch (kind) {
    case SourceKind::github:
      settings.githubEnabled = enabled;
      break;
    case SourceKind::slack:
      settings.slackEnabled = enabled;
      break;
    case SourceKind::intercom:
      settings.intercomEnabled = enabled;
      break;
    case SourceKind::granola:
      settings.granolaEnabled = enabled;
      break;
    // Kinds without a switch are ignored silently. A new switchable kind needs a case here and in
    // isSourceEnabled, or markNeedsSignIn would leave it on.
    default:
      break;
  }
}

}  // namespace norl
