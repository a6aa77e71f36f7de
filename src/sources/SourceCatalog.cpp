/*
 * Supplies what sources are built with, picks their base addresses and holds the list of entries
 * looked up by kind.
 */
#include "sources/SourceCatalog.h"

#include "core/util/Log.h"
#include "sources/SourceURL.h"

namespace norl {

SourceContext SourceContext::standard() {
  SourceContext context;
  context.session = SourceSession::shared();
  context.credentials = std::make_shared<KeychainSourceCredentials>();
  return context;
}

std::string SourceContext::host(std::string_view name, std::string_view standard) const {
  const auto it = hosts.find(name);
  if (it == hosts.end()) return std::string(standard);
  if (!isServiceAddress(it->second)) {
    Log::sources.error("%{public}s is not an https address; using the service's own", name);
    return std::string(standard);
  }
  return it->second;
}

// The pointer refers into entries_, so a later add() can leave it dangling.
const SourceEntry* SourceCatalog::find(SourceKind kind) const {
  for (const auto& entry : entries_)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

// An entry of the same kind is replaced, and the new one goes to the end of the list.
void SourceCatalog::add(SourceEntry entry) {
  std::erase_if(entries_, [&](const SourceEntry& e) { return e.kind == entry.kind; });
  entries_.push_back(std::move(entry));
}

}  // namespace norl
