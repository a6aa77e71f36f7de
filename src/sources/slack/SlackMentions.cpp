// Mentions of the owner in Slack channels that still wait for an answer.

#include <algorithm>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceText.h"
#include "sources/slack/SlackSource.h"

namespace norl {
namespace {

// Both names also serve as the stored value of "slack.mentionMethod", so changing one makes an
// older stored choice count as none.
constexpr std::string_view kLegacy = "search.messages";
constexpr std::string_view kContext = "assistant.search.context";

// Group direct conversations are shown as direct-message rows, never as mentions.
bool isGroupName(const std::optional<std::string>& name) {
  return name && name->starts_with("mpdm-");
}

// Keyed by the first letter of the channel id, so a refusal in "C0123" is kept under
// "slack.repliesBlocked.C" and holds for every channel whose id starts with C.
std::string blockKey(const std::string& channel) {
  return "slack.repliesBlocked." + channel.substr(0, 1);
}

}  // namespace

// Searches, drops what needs no answer, checks as many threads for a reply as the budget allows
// and makes a row of each mention left. A mention that could not be checked is still shown.
std::vector<SourceItem> SlackSource::mentions(const std::string& me, const std::string& token,
                                              NorlStore& store,
                                              const std::map<std::string, TodayItem>& existing,
                                              Bookkeeping& later) {
  auto found = searchMentions(me, token, store);
  const double cutoff = toSeconds(now()) - mentionAge;
  // Leaves out mentions with an unreadable time, those older than mentionAge, the owner's own
  // messages, direct messages (ids starting with D) and mentions already found answered.
  std::erase_if(found, [&](const Mention& m) {
    const auto time = seconds(m.ts);
    return !time || *time < cutoff || (m.user && *m.user == me) || m.channel.starts_with("D") ||
           store.value("slack.replied." + m.key()).has_value();
  });
  // A mention never checked gives 0 and so comes before all that have been.
  const auto lastChecked = [&](const Mention& m) {
    return SourceText::readDecimal(store.value("slack.repliesChecked." + m.key())).value_or(0);
  };
  std::vector<std::pair<double, Mention>> ordered;
  ordered.reserve(found.size());
  // Reading m and moving it in one call works because std::move only casts: lastChecked has
  // finished before emplace_back takes the contents.
  for (auto& m : found) ordered.emplace_back(lastChecked(m), std::move(m));
  // Longest unchecked first, so a small budget goes round all mentions. With check times 0, 500
  // and 900 and room for two, the first two are checked now and the third leads next time.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<SourceItem> items;
  for (const auto& [checked, mention] : ordered) {
    // The block is looked at first, so that a blocked channel uses up none of the budget.
    if (!store.value(blockKey(mention.channel)) && budget_.take("conversations.replies")) {
      // Noted before the request, so a check that throws still moves its mention to the back and
      // cannot hold up the others on every poll.
      store.setValue(SourceText::decimal(toSeconds(now())),
                     "slack.repliesChecked." + mention.key());
      if (repliedInThread(mention, me, token, store)) {
        // Remembered for good: the filter above drops this mention on later polls without another
        // request.
        store.setValue("1", "slack.replied." + mention.key());
        continue;
      }
    }
    const std::string externalId = mention.key();
    std::string name = mention.user ? userName(mention.user, token, store)
                                    : SourceText::name(mention.userName.value_or(""), nameLimit);
    if (name.empty()) name = "Someone";
    std::string title = name;
    if (mention.channelName) title += " in #" + *mention.channelName;

    std::optional<std::string> link;
    // A link from the search is used only when it is a Slack page; otherwise messageLink supplies
    // one and is given the row that exists, if any.
    if (mention.permalink && isSlackPage(*mention.permalink)) {
      link = mention.permalink;
    } else {
      const auto item = existing.find(externalId);
      link = messageLink(mention.channel, mention.ts, externalId,
                         item == existing.end() ? nullptr : &item->second, token, store, later);
    }
    // Cleaned before the cut, so the limit counts shown text and no markup is cut in half.
    const std::string detail = SourceText::truncate(clean(mention.text, token, store), detailLimit);
    items.push_back({externalId, title, detail, "Reply", link,
                     dateFromSeconds(seconds(mention.ts).value_or(0))});
  }
  return items;
}

std::vector<SlackSource::Mention> SlackSource::searchMentions(const std::string& me,
                                                              const std::string& token,
                                                              NorlStore& store) {
  const std::string query = "<@" + me + ">";
  const auto stored = store.value("slack.mentionMethod");
  // Starts with the method that worked last. With nothing stored, or an unknown value, the legacy
  // search goes first.
  const bool contextFirst = stored == kContext;
  const std::string_view order[] = {contextFirst ? kContext : kLegacy,
                                    contextFirst ? kLegacy : kContext};
  for (size_t i = 0; i < 2; ++i) {
    const std::string_view method = order[i];
    try {
      auto found = method == kLegacy ? legacySearch(query, token) : contextSearch(query, token);
      // Written only when the working method differs from the stored one.
      if (stored != method) store.setValue(std::string(method), "slack.mentionMethod");
      return found;
    } catch (const SlackAPIError& e) {
      // Only errors that call for the other search lead on to it; any other ends the poll's search
      // at once.
      if (!isFallbackError(e.code())) throw;
      Log::sources.error("slack %{public}s unavailable (%{public}s), trying the other search",
                         method, e.code());
      if (i == 1) throw;
    }
  }
  // Not reached: the second pass either returns or throws.
  return {};
}

std::vector<SlackSource::Mention> SlackSource::legacySearch(const std::string& query,
                                                            const std::string& token) {
  const auto answer = call<slack::Search>(
      kLegacy, {{"query", query}, {"sort", "timestamp"}, {"count", "20"}}, token);
  std::vector<Mention> out;
  for (const auto& match : answer.matches) {
    // The flags are optional, and comparing with true makes a missing one count as false; the name
    // then still catches group conversations.
    if (match.channelIsIm == true || match.channelIsMpim == true || isGroupName(match.channelName))
      continue;
    out.push_back({match.channelId, match.channelName, match.user, match.username, match.ts,
                   match.text.value_or(""), match.permalink});
  }
  return out;
}

std::vector<SlackSource::Mention> SlackSource::contextSearch(const std::string& query,
                                                             const std::string& token) {
  // Cut to whole seconds, so the search may reach slightly further back than mentionAge; the exact
  // cutoff is applied in mentions.
  const auto after = static_cast<int64_t>(toSeconds(now()) - mentionAge);
  const nlohmann::json body = {{"query", query},
                               {"sort", "timestamp"},
                               {"sort_dir", "desc"},
                               {"limit", 20},
                               {"after", after},
                               {"channel_types", {"public_channel", "private_channel"}},
                               {"content_types", {"messages"}}};
  const auto answer = post<slack::ContextSearch>(kContext, body, token);
  std::vector<Mention> out;
  for (const auto& message : answer.messages) {
    if (message.isAuthorBot == true || isGroupName(message.channelName)) continue;
    out.push_back({message.channelId, message.channelName, message.authorUserId, message.authorName,
                   message.messageTs, message.content.value_or(""), message.permalink});
  }
  return out;
}

// True when the owner wrote in the thread after the mention. Errors that only prevent the check
// give false, so the mention stays visible.
bool SlackSource::repliedInThread(const Mention& mention, const std::string& me,
                                  const std::string& token, NorlStore& store) {
  if (store.value(blockKey(mention.channel))) return false;
  std::optional<std::string> thread;
  // A mention inside a thread carries the thread's time in its link. Without one, the mention
  // itself is taken as the thread's first message.
  if (mention.permalink) thread = threadTs(*mention.permalink);
  if (!thread) thread = mention.ts;
  slack::History answer;
  try {
    answer = call<slack::History>(
        "conversations.replies",
        {{"channel", mention.channel}, {"ts", *thread}, {"oldest", mention.ts}, {"limit", "15"}},
        token);
  } catch (const SlackAPIError& e) {
    // The token will be refused for similar channels too, so the block is stored and later
    // mentions skip the request.
    if (e.code() == "missing_scope" || e.code() == "not_allowed_token_type") {
      Log::sources.error(
          "slack conversations.replies not allowed (%{public}s); mentions are shown without the "
          "reply check",
          e.code());
      store.setValue(e.code(), blockKey(mention.channel));
      return false;
    }
    // Concerns this one thread or channel, so no block is stored.
    if (e.code() == "thread_not_found" || e.code() == "channel_not_found" ||
        e.code() == "not_in_channel")
      return false;
    throw;
  }
  const double mentionTime = seconds(mention.ts).value_or(0);
  for (const auto& message : answer.messages) {
    // Strictly later: with a mention at 100, the owner's message at 90 is no answer and one at 110
    // is.
    if (message.user && *message.user == me && seconds(message.ts).value_or(0) > mentionTime)
      return true;
  }
  return false;
}

// Gives something to show in every case but errors that must end the poll: the known or fetched
// name, the id itself, or "Someone".
std::string SlackSource::userName(const std::optional<std::string>& id, const std::string& token,
                                  NorlStore& store) {
  if (!id || id->empty()) return "Someone";
  if (auto known = knownName(*id, store)) return *known;
  const double at = toSeconds(now());
  // The pause is tested first so that it uses no budget. The id returned here is not stored, which
  // lets a later poll still find the name.
  if (at < lookupsPausedUntil_ || !budget_.take("users.info")) return *id;
  slack::UserInfo info;
  try {
    info = call<slack::UserInfo>("users.info", {{"user", *id}}, token);
  } catch (const SlackAPIError& e) {
    // One unknown user must not fail every poll; the id stands in.
    Log::sources.error("slack users.info gave no name for %{public}s: %{public}s", *id, e.what());
    if (e.code() == "user_not_found") {
      // Keeps the list bounded by dropping the user noted longest ago.
      if (unknownUsers_.size() >= unknownUsersKept) {
        const auto oldest =
            std::min_element(unknownUsers_.begin(), unknownUsers_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        unknownUsers_.erase(oldest);
      }
      unknownUsers_.insert_or_assign(*id, at);
    }
    return *id;
  } catch (const ProviderError& e) {
    if (e.code() == ProviderError::Case::rateLimited) {
      // A name is not worth a failed poll: ids stand in until Slack's wait is over.
      Log::sources.error("slack users.info rate limited; names wait %ld s",
                         static_cast<long>(e.retryAfter()));
      lookupsPausedUntil_ = at + e.retryAfter();
      return *id;
    }
    // Failures of the general kind cost only the name; others, such as a refused token, go on to
    // the caller.
    if (e.code() != ProviderError::Case::failed) throw;
    Log::sources.error("slack users.info gave no name for %{public}s: %{public}s", *id, e.what());
    return *id;
  }
  // The cleaned id stands until one of the names below, tried in order, is not empty after
  // cleaning.
  std::string name = SourceText::name(*id, nameLimit);
  for (const auto* candidate :
       {&info.displayName, &info.profileRealName, &info.realName, &info.name}) {
    // Cut and cleaned as details are: a name that reorders the row, shows nothing or runs on
    // for pages must not reach it.
    const std::string trimmed =
        *candidate ? SourceText::name(**candidate, nameLimit) : std::string();
    if (!trimmed.empty()) {
      name = trimmed;
      break;
    }
  }
  if (name.empty()) name = "Someone";
  store.setValue(name, "slack.user." + *id);
  return name;
}

std::optional<std::string> SlackSource::knownName(const std::string& id,
                                                  const NorlStore& store) const {
  // Names kept before they were cleaned are cleaned as they are read.
  if (auto cached = store.value("slack.user." + id))
    if (auto shown = SourceText::name(*cached, nameLimit); !shown.empty()) return shown;
  // A user Slack did not know is answered with the id for unknownUserFor, which spares a request
  // each time. This list lives in memory, unlike the names.
  if (const auto unknown = unknownUsers_.find(id);
      unknown != unknownUsers_.end() && toSeconds(now()) - unknown->second < unknownUserFor)
    return id;
  return std::nullopt;
}

// Turns Slack's markup into plain text: "<#C1|general>" becomes "#general", "<!here>" becomes
// "@here", and a link shows its label or, without one, its address.
std::string SlackSource::clean(std::string_view text, const std::string& token, NorlStore& store) {
  std::string out;
  size_t pos = 0;
  // Users this text had looked up; past lookupsPerMessage, only names already known are shown.
  std::set<std::string, std::less<>> asked;
  while (pos < text.size()) {
    const auto open = text.find('<', pos);
    // A "<" that is never closed ends the loop, and the text from pos on is added unchanged after
    // it.
    if (open == std::string_view::npos) break;
    const auto close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // For "<>" only the "<" is copied here; the ">" then follows as ordinary text.
    if (close == open + 1) {
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    std::string_view inside = text.substr(open + 1, close - open - 1);
    while (inside.starts_with('|')) inside.remove_prefix(1);
    const auto bar = inside.find('|');
    const std::string_view head = inside.substr(0, bar);
    const std::string_view label =
        bar == std::string_view::npos ? std::string_view() : inside.substr(bar + 1);
    if (head.starts_with("@U") || head.starts_with("@W")) {
      const std::string id(head.substr(1));
      std::optional<std::string> name = knownName(id, store);
      // A user already asked about may pass the limit, as the set does not grow by it.
      if (!name && (asked.size() < lookupsPerMessage || asked.contains(id))) {
        asked.insert(id);
        name = userName(id, token, store);
      }
      out += "@" + name.value_or(id);
    } else if (head.starts_with("#C")) {
      out += "#";
      out += label.empty() ? std::string_view("channel") : label;
    } else if (head.starts_with("!")) {
      out += "@";
      out += label.empty() ? head.substr(1) : label;
    } else {
      out += label.empty() ? head : label;
    }
    pos = close + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  // Decoded last, so that an escaped "&lt;" in the message becomes a plain "<" and is never read
  // as markup.
  return SourceText::decodeEntities(out);
}

}  // namespace norl
