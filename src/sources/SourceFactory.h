#pragma once

// Decides which sources exist and builds them: the list the sync engine polls (from the settings),
// one source by kind, and the hand-over of a resolved Today item to its source.

#include <array>
#include <memory>
#include <vector>

#include "core/models/AppSettings.h"
#include "core/models/TodayItem.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/SourceProvider.h"
#include "sources/SourceCatalog.h"

namespace norl {

class NorlStore;

class SourceFactory {
 public:
  // The sources that can be connected, in the order they are built and listed.
  static constexpr std::array connectable{SourceKind::granola, SourceKind::github,
                                          SourceKind::slack, SourceKind::intercom};

  explicit SourceFactory(SourceContext context = SourceContext::standard(),
                         SourceCatalog catalog = SourceCatalog::builtIn());

  // Sets the registry's source list to this factory's providers(); replaces an earlier one.
  static void install(ProviderRegistry& registry, std::shared_ptr<const SourceFactory> factory);

  // The switched-on connectable sources that have a token, in the order above, then the
  // calendar chips source; in demo mode only the calendar chips source. A switched-on source
  // without a token is left out and logged.
  [[nodiscard]] std::vector<std::shared_ptr<SourceProvider>> providers(
      const AppSettings& settings) const;
  // A new source of that kind, or nothing for a kind without one.
  [[nodiscard]] std::shared_ptr<SourceProvider> make(SourceKind kind) const;
  // Tells a fresh source of the item's kind that the item was resolved. Never throws: a failure
  // is logged and the item stays resolved. Blocking: the application runs it off the main thread.
  void markDone(const TodayItem& item, NorlStore& store) const;

  [[nodiscard]] const SourceContext& context() const { return context_; }

 private:
  SourceContext context_;
  SourceCatalog catalog_;
};

}  // namespace norl
