// The Slack poll as a whole and its direct-message half.

#include <algorithm>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/slack/SlackSource.h"

namespace norl {
namespace {

constexpr size_t kMaxPollPages = 5;
constexpr size_t kMaxChannels = 60;

std::string scopeMessage() {
  return "Slack refused to list your direct messages. Check the app has im:read, im:history, "
         "mpim:read, channels:read, groups:read, users:read, search:read, reinstall it, and "
         "connect again.";
}

// A kept item: what the Today list already shows, with no activity time so it never reopens.
SourceItem kept(const TodayItem& item) {
  return {item.externalId, item.title, item.detail, item.actionLabel, item.url, std::nullopt};
}

}  // namespace

double SlackSource::poll(NorlStore& store, std::stop_token stop) {
  if (!store.settings().sources.slackEnabled) return offInterval;
  stop_ = stop;
  try {
    const std::string token = tokens_.validToken();
    pollOnce(token, store);
  } catch (const ProviderError& e) {
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    SourceState::markNeedsSignIn(SourceKind::slack, store, e.message());
    throw ProviderError::needsSignIn(e.message());
  }
  return interval;
}

void SlackSource::pollOnce(const std::string& token, NorlStore& store) {
  std::optional<std::string> me = store.settings().sources.slackUserId;
  if (!me) {
    const auto identity = call<slack::AuthTest>("auth.test", {}, token);
    store.updateSettings([&](AppSettings& s) {
      s.sources.slackUserId = identity.userId;
      s.sources.slackTeamId = identity.teamId;
    });
    me = identity.userId;
  }
  const auto existing = TodayItemSync::existing(SourceKind::slack, store);

  Bookkeeping later;
  std::vector<SourceItem> items;
  try {
    items = directMessages(token, store, existing, store.settings().sources, later);
  } catch (const SlackAPIError& e) {
    if (e.code() != "missing_scope" && e.code() != "not_allowed_token_type") throw;
    Log::sources.error("slack direct messages refused: %{public}s", e.what());
    throw ProviderError::needsSignIn(scopeMessage());
  }

  bool mentionsRead = true;
  if (store.settings().sources.showsSlackMentions()) {
    Bookkeeping mentionLater;
    try {
      auto found = mentions(*me, token, store, existing, mentionLater);
      items.insert(items.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
      later.insert(later.end(), mentionLater.begin(), mentionLater.end());
    } catch (const SlackAPIError& e) {
      mentionsRead = false;
      Log::sources.error("slack mentions skipped: %{public}s", e.what());
    }
  }

  const Date at = now();
  TodayItemSync::upsert(items, SourceKind::slack, store, at);
  std::set<std::string> keeping;
  for (const auto& item : items) keeping.insert(item.externalId);
  TodayItemSync::resolveMissing(SourceKind::slack, keeping, store, at,
                                [mentionsRead](const TodayItem& item) {
                                  return mentionsRead || item.externalId.starts_with("im:") ||
                                         item.externalId.starts_with("mpim:");
                                });
  for (const auto& [key, value] : later) store.setValue(value, key);
}

std::vector<SourceItem> SlackSource::directMessages(
    const std::string& token, NorlStore& store, const std::map<std::string, TodayItem>& existing,
    const SourceSettings& settings, Bookkeeping& later) {
  std::vector<std::string> kinds;
  if (settings.showsSlackDirectMessages()) kinds.emplace_back("im");
  if (settings.showsSlackGroupMessages()) kinds.emplace_back("mpim");
  if (kinds.empty()) return {};
  const std::string types = kinds.size() == 2 ? "im,mpim" : kinds.front();

  std::vector<slack::IMList::IM> channels;
  std::optional<std::string> cursor;
  for (size_t page = 0; page < kMaxPollPages; ++page) {
    auto list = call<slack::IMList>(
        "users.conversations",
        {{"types", types}, {"exclude_archived", "true"}, {"limit", "200"}, {"cursor", cursor}},
        token);
    channels.insert(channels.end(), std::make_move_iterator(list.channels.begin()),
                    std::make_move_iterator(list.channels.end()));
    if (!list.nextCursor || list.nextCursor->empty()) break;
    cursor = list.nextCursor;
  }
  std::erase_if(channels, [](const auto& c) { return c.isUserDeleted == true; });
  std::stable_sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) {
    return a.priority.value_or(0) > b.priority.value_or(0);
  });
  if (channels.size() > kMaxChannels) channels.resize(kMaxChannels);

  std::vector<SourceItem> items;
  for (const auto& listed : channels) {
    const auto info = call<slack::Info>("conversations.info", {{"channel", listed.id}}, token);
    const int64_t unread = info.channel.unreadCountDisplay.value_or(0);
    const std::string seenKey = "slack.unreadSeen." + listed.id;
    if (unread < 1) {
      if (store.value(seenKey)) later.emplace_back(seenKey, std::nullopt);
      continue;
    }
    const bool group = listed.isMpim == true || info.channel.isMpim == true;
    const std::string externalId = (group ? "mpim:" : "im:") + listed.id;
    const auto found = existing.find(externalId);
    const TodayItem* before = found == existing.end() ? nullptr : &found->second;
    if (before && store.value(seenKey) == std::to_string(unread)) {
      items.push_back(kept(*before));
      continue;
    }
    if (!budget_.take("conversations.history")) {
      if (before) {
        items.push_back(kept(*before));
      } else {
        const std::string link = openLink(listed.id, store.settings().sources.slackTeamId);
        if (group) {
          items.push_back({externalId, groupTitle(info.channel.name), "New message in the group",
                           "Reply", link, std::nullopt});
        } else {
          const std::string name =
              userName(listed.user ? listed.user : info.channel.user, token, store);
          items.push_back(
              {externalId, name, "New message from " + name, "Reply", link, std::nullopt});
        }
      }
      continue;
    }
    const auto history = call<slack::History>("conversations.history",
                                              {{"channel", listed.id}, {"limit", "1"}}, token);
    if (history.messages.empty()) continue;
    const slack::Message& newest = history.messages.front();

    const auto& author =
        group ? newest.user
              : (listed.user ? listed.user : (info.channel.user ? info.channel.user : newest.user));
    const std::string name = userName(author, token, store);
    const auto link = messageLink(listed.id, newest.ts, externalId, before, token, store, later);
    const std::string detail =
        SourceText::truncate(clean(newest.text.value_or(""), token, store), detailLimit);
    std::optional<Date> activity;
    if (const auto s = seconds(newest.ts)) activity = dateFromSeconds(*s);
    items.push_back(
        {externalId, group ? name + " in a group" : name, detail, "Reply", link, activity});
    later.emplace_back(seenKey, std::to_string(unread));
  }
  return items;
}

void SlackSource::markDone(const TodayItem& item, NorlStore& store) {
  TodayItemSync::noteResolved(item, store, now());
}

}  // namespace norl
