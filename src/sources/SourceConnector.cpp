#include "sources/SourceConnector.h"

#include <algorithm>

#include "core/models/ContextChip.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceFactory.h"
#include "sources/SourceState.h"
#include "sources/TodayItemSync.h"

namespace norl {
namespace {

std::string trimmed(const std::string& text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  size_t end = text.size();
  while (start < end && blank(text[start])) ++start;
  while (end > start && blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool isConnectable(SourceKind kind) {
  return std::find(SourceFactory::connectable.begin(), SourceFactory::connectable.end(), kind) !=
         SourceFactory::connectable.end();
}

}  // namespace

SourceConnector::SourceConnector(NorlStore& store, SourceContext context, SourceCatalog catalog)
    : store_(store), context_(std::move(context)), catalog_(std::move(catalog)) {}

std::vector<std::string> SourceConnector::secretNames(SourceKind kind) {
  switch (kind) {
    case SourceKind::slack:
      return {"source.slack.refresh", "source.slack.expiry"};
    case SourceKind::granola:
      return {"source.granola.client", "source.granola.refresh", "source.granola.expiry"};
    default:
      return {};
  }
}

std::string SourceConnector::connect(SourceKind kind, const std::string& credential) {
  const std::string token = trimmed(credential);
  const std::string name(title(kind));
  const SourceEntry* entry = isConnectable(kind) ? catalog_.find(kind) : nullptr;
  if (!entry || !entry->check) throw ProviderError::failed(name + " has nothing to connect");
  const std::string label = credentialHelp(kind).label;
  if (token.empty()) throw ProviderError::failed("Paste the " + label + " first");

  ConnectPlan plan;
  try {
    plan = entry->check(token, context_);
  } catch (const ProviderError& e) {
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    throw ProviderError::needsSignIn(name + " did not accept this " + label +
                                     ". Check it and try again.");
  }
  storeConnection(kind, token, plan);
  Log::sources.info("%{public}s connected", enumText(kind));
  return plan.confirmation;
}

void SourceConnector::storeConnection(SourceKind kind, const std::string& token,
                                      const ConnectPlan& plan) {
  store_.updateSettings([&](AppSettings& s) {
    if (plan.settings) plan.settings(s.sources);
    setSourceEnabled(s.sources, kind, true);
  });
  for (const auto& key : plan.removeValues) store_.removeValue(key);
  for (const auto& name : plan.deleteSecrets) context_.credentials->deleteSecret(name);
  context_.credentials->setToken(token, kind);
  store_.removeValue(SourceState::key(kind));
}

void SourceConnector::disconnect(SourceKind kind) {
  context_.credentials->deleteToken(kind);
  for (const auto& name : secretNames(kind)) context_.credentials->deleteSecret(name);
  store_.updateSettings([kind](AppSettings& s) { setSourceEnabled(s.sources, kind, false); });
  store_.removeValue(SourceState::key(kind));
  const Actor owner = TodayItemSync::actor(kind);
  try {
    for (const auto& item : store_.all<TodayItem>(true))
      if (item.source == kind && item.addedBy == owner) store_.remove<TodayItem>(item.id);
    for (const auto& chip : store_.all<ContextChip>())
      if (chip.addedBy == owner) store_.remove<ContextChip>(chip.id);
  } catch (const std::exception& e) {
    Log::sources.error("%{public}s disconnect cleanup failed: %{public}s", enumText(kind),
                       e.what());
  }
  Log::sources.info("%{public}s disconnected", enumText(kind));
}

bool SourceConnector::isConnected(SourceKind kind) {
  if (!isConnectable(kind)) return false;
  return isSourceEnabled(store_.settings().sources, kind) &&
         context_.credentials->token(kind).has_value();
}

SourceConnecting::CredentialHelp SourceConnector::credentialHelp(SourceKind kind) {
  switch (kind) {
    case SourceKind::github:
      return {"GitHub token", "Personal access token (classic) with the notifications scope",
              "https://github.com/settings/tokens/new?scopes=notifications&description=Norl"};
    case SourceKind::slack:
      return {"Slack user token",
              "User OAuth token (xoxp-...) of a Slack app you create for your own workspace (do "
              "not distribute it). User token scopes: im:read, im:history, mpim:read, "
              "channels:read, groups:read, users:read, search:read. Add channels:history, "
              "groups:history and mpim:history so Norl can tell when you already answered a "
              "mention.",
              "https://api.slack.com/apps"};
    case SourceKind::intercom:
      return {"Intercom access token",
              "Access token of an app in the Intercom Developer Hub with these permissions: read "
              "conversations, read admins, read users and companies",
              "https://developers.intercom.com/docs/build-an-integration/learn-more/"
              "authentication"};
    case SourceKind::granola:
      return {"Granola API key",
              "API key from Granola > Settings > Connectors > API keys (Business plan)",
              "https://docs.granola.ai/introduction"};
    case SourceKind::mail:
    case SourceKind::calendar:
    case SourceKind::agent:
      break;
  }
  return {std::string(title(kind)), "Nothing to connect", ""};
}

}  // namespace norl
