// The Slack poll as a whole and its direct-message half.

#include <algorithm>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/slack/SlackSource.h"

namespace norl {
namespace {

constexpr size_t kMaxPollPages = 5;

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
  waitAtLeast_ = 0;
  try {
    const std::string token = tokens_.validToken();
    pollOnce(token, store);
  } catch (const ProviderError& e) {
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    SourceState::markNeedsSignIn(SourceKind::slack, store, e.message());
    throw ProviderError::needsSignIn(e.message());
  }
  return std::max(interval, waitAtLeast_);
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
    } catch (const ProviderError& e) {
      // A limited search must not cost the direct messages this pass read.
      if (e.code() != ProviderError::Case::rateLimited) throw;
      mentionsRead = false;
      waitAtLeast_ = std::max(waitAtLeast_, e.retryAfter());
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
  readingOrder(channels);

  std::vector<SourceItem> items;
  // Once conversations.info is spent (or Slack says wait), the rest keep what they show.
  bool spent = false;
  for (const auto& listed : channels) {
    if (!spent && !budget_.take("conversations.info")) spent = true;
    if (!spent) {
      try {
        if (auto item = readConversation(listed, token, store, existing, later))
          items.push_back(std::move(*item));
        continue;
      } catch (const ProviderError& e) {
        if (e.code() != ProviderError::Case::rateLimited) throw;
        Log::sources.error("slack direct messages paused: %{public}s", e.what());
        waitAtLeast_ = std::max(waitAtLeast_, e.retryAfter());
        spent = true;
      }
    }
    for (const char* prefix : {"im:", "mpim:"})
      if (const auto found = existing.find(prefix + listed.id); found != existing.end())
        items.push_back(kept(found->second));
  }
  return items;
}

void SlackSource::readingOrder(std::vector<slack::IMList::IM>& channels) {
  // Conversations never asked about, or whose listing moved since, first (by priority); then those
  // with a message still to read; then the rest, the one asked about longest ago first, so every
  // conversation takes its turn.
  const auto changed = [this](const slack::IMList::IM& c) {
    const auto seen = infoSeen_.find(c.id);
    return seen == infoSeen_.end() || seen->second.updated != c.updated ||
           seen->second.priority != c.priority;
  };
  const auto lastAsked = [this](const slack::IMList::IM& c) {
    const auto seen = infoSeen_.find(c.id);
    return seen == infoSeen_.end() ? 0.0 : seen->second.at;
  };
  const auto rank = [&](const slack::IMList::IM& c) {
    if (changed(c)) return 0;
    return infoSeen_.at(c.id).unreadNotRead ? 1 : 2;
  };
  std::stable_sort(channels.begin(), channels.end(), [&](const auto& a, const auto& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra == 2 && lastAsked(a) != lastAsked(b)) return lastAsked(a) < lastAsked(b);
    return a.priority.value_or(0) > b.priority.value_or(0);
  });
  // Forget conversations no longer listed.
  std::set<std::string> listed;
  for (const auto& c : channels) listed.insert(c.id);
  std::erase_if(infoSeen_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

std::optional<SourceItem> SlackSource::readConversation(
    const slack::IMList::IM& listed, const std::string& token, NorlStore& store,
    const std::map<std::string, TodayItem>& existing, Bookkeeping& later) {
  const auto info = call<slack::Info>("conversations.info", {{"channel", listed.id}}, token);
  Seen& seen = infoSeen_.insert_or_assign(listed.id, Seen{context_.monotonic->now(),
                                                          listed.updated, listed.priority})
                    .first->second;
  const int64_t unread = info.channel.unreadCountDisplay.value_or(0);
  const std::string seenKey = "slack.unreadSeen." + listed.id;
  if (unread < 1) {
    if (store.value(seenKey)) later.emplace_back(seenKey, std::nullopt);
    return std::nullopt;
  }
  // What the item shows is current while the newest message is the one it was built from; a
  // count alone misses a message that came after the owner read the last one elsewhere.
  const std::string shown = info.channel.latestTs
                                ? *info.channel.latestTs
                                : info.channel.lastRead.value_or("") + "/" + std::to_string(unread);
  const bool group = listed.isMpim == true || info.channel.isMpim == true;
  const std::string externalId = (group ? "mpim:" : "im:") + listed.id;
  const auto found = existing.find(externalId);
  const TodayItem* before = found == existing.end() ? nullptr : &found->second;
  if (before && store.value(seenKey) == shown) return kept(*before);
  if (!budget_.take("conversations.history")) {
    seen.unreadNotRead = true;
    if (before) return kept(*before);
    const std::string link = openLink(listed.id, store.settings().sources.slackTeamId);
    if (group)
      return SourceItem{externalId, groupTitle(info.channel.name), "New message in the group",
                        "Reply", link, std::nullopt};
    const std::string name = userName(listed.user ? listed.user : info.channel.user, token, store);
    return SourceItem{externalId, name, "New message from " + name, "Reply", link, std::nullopt};
  }
  seen.unreadNotRead = true;  // until the read below succeeds
  const auto history =
      call<slack::History>("conversations.history", {{"channel", listed.id}, {"limit", "1"}}, token);
  seen.unreadNotRead = false;
  if (history.messages.empty()) return std::nullopt;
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
  later.emplace_back(seenKey, shown);
  return SourceItem{externalId, group ? name + " in a group" : name, detail, "Reply", link,
                    activity};
}

void SlackSource::markDone(const TodayItem& item, NorlStore& store) {
  TodayItemSync::noteResolved(item, store, now());
}

}  // namespace norl
