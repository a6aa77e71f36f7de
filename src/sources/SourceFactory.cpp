/*
 * Turns the settings into the list of sources to poll and builds single sources on request. After
 * install(), the registry's makeSources calls providers(), which filters by switch and token and
 * then builds through make(), the same lookup markDone() uses. Nothing is cached: each make() call
 * runs the catalog entry's function again with the shared context.
 */
#include "sources/SourceFactory.h"

#include "core/util/Log.h"
#include "sources/SourceState.h"

namespace norl {

SourceFactory::SourceFactory(SourceContext context, SourceCatalog catalog)
    : context_(std::move(context)), catalog_(std::move(catalog)) {}

void SourceFactory::install(ProviderRegistry& registry,
                            std::shared_ptr<const SourceFactory> factory) {
  // The lambda owns a share of the factory, so the factory lives at least as long as the registry
  // keeps this function.
  registry.makeSources = [factory = std::move(factory)](const AppSettings& settings) {
    return factory->providers(settings);
  };
}

std::vector<std::shared_ptr<SourceProvider>> SourceFactory::providers(
    const AppSettings& settings) const {
  std::vector<std::shared_ptr<SourceProvider>> out;
  if (!settings.demoMode) {
    for (const SourceKind kind : connectable) {
      if (!isSourceEnabled(settings.sources, kind)) continue;
      if (!context_.credentials->token(kind)) {
        Log::sources.error("%{public}s is enabled but has no credential; not started",
                           enumText(kind));
        continue;
      }
      if (auto source = make(kind)) out.push_back(std::move(source));
    }
  }
  // The calendar is outside the loop, so neither a token nor demo mode decides whether it is
  // listed.
  if (auto calendar = make(SourceKind::calendar)) out.push_back(std::move(calendar));
  return out;
}

std::shared_ptr<SourceProvider> SourceFactory::make(SourceKind kind) const {
  const SourceEntry* entry = catalog_.find(kind);
  if (!entry || !entry->make) return nullptr;
  return entry->make(context_);
}

void SourceFactory::markDone(const TodayItem& item, NorlStore& store) const {
  try {
    // Building happens inside the try as well, so a source that throws while being made is logged
    // like one that fails in its markDone.
    const auto source = make(item.source);
    if (!source) return;
    source->markDone(item, store);
  } catch (const std::exception& e) {
    Log::sources.error("%{public}s markDone failed for %{public}s: %{public}s",
                       enumText(item.source), item.externalId, e.what());
  }
}

}  // namespace norl
