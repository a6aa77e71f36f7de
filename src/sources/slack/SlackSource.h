#pragma once

// The Slack source: unread direct conversations (one-to-one and group) and mentions the owner
// has not answered become Today items. Every Web API call goes through call() or post(), which
// map Slack's answers to ProviderError (sign-in, rate limits, network, unreadable answers) or
// SlackAPIError (any other error code).

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/AppSettings.h"
#include "core/models/TodayItem.h"
#include "core/sync/SourceProvider.h"
#include "core/util/Error.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceRecord.h"
#include "sources/SourceURL.h"
#include "sources/TodayItemSync.h"
#include "sources/slack/SlackOAuth.h"
#include "sources/slack/SlackRateBudget.h"
#include "sources/slack/SlackRecords.h"

namespace norl {

// A Slack error answer that is neither a rate limit nor a refused token.
class SlackAPIError : public NorlError {
 public:
  SlackAPIError(std::string method, std::string code)
      : NorlError("Slack " + method + " failed: " + code),
        method_(std::move(method)),
        code_(std::move(code)) {}
  [[nodiscard]] const std::string& method() const noexcept { return method_; }
  [[nodiscard]] const std::string& code() const noexcept { return code_; }

 private:
  std::string method_;
  std::string code_;
};

class SlackSource final : public SourceProvider {
 public:
  // The delay after a successful poll, and while Slack is switched off.
  static constexpr double interval = 60;
  static constexpr double offInterval = 3600;
  // How old a mention may be and still be shown (three days).
  static constexpr double mentionAge = 259200;
  static constexpr size_t detailLimit = 140;
  // A person's or a group's name on a row, in characters.
  static constexpr size_t nameLimit = 80;

  // Codes that mean the token no longer works.
  [[nodiscard]] static bool isAuthError(std::string_view code);
  // Codes on which the mention search gives one search method up for the other.
  [[nodiscard]] static bool isFallbackError(std::string_view code);

  // A message that mentions the owner, as either search reports it.
  struct Mention {
    std::string channel;
    std::optional<std::string> channelName;
    std::optional<std::string> user;
    std::optional<std::string> userName;
    std::string ts;
    std::string text;
    std::optional<std::string> permalink;

    // channel + ":" + ts: the item's external id and the tail of its key-value keys.
    [[nodiscard]] std::string key() const { return channel + ":" + ts; }
  };

  struct MissingScopes {
    std::vector<std::string> required;  // without these a token is refused
    std::vector<std::string> reply;     // without these mentions skip the reply check
  };

  // Key-value writes that describe what the Today list shows; applied only once the pass's items
  // are saved, so a failed pass cannot make a later one believe an unsaved item is current.
  using Bookkeeping = std::vector<std::pair<std::string, std::optional<std::string>>>;

  SlackSource(SourceContext context, SlackRateBudget& budget,
              SlackTokens::ClientId clientId = defaultClientId());

  [[nodiscard]] static SlackTokens::ClientId defaultClientId();
  // The catalog entry: the source over the shared budget, and the check of a pasted token.
  [[nodiscard]] static SourceEntry entry();

  [[nodiscard]] SourceKind kind() const override { return SourceKind::slack; }
  double poll(NorlStore& store, std::stop_token stop) override;
  // Records when the item was resolved; Slack itself is not told.
  void markDone(const TodayItem& item, NorlStore& store) override;

  // ---- Web API ----

  template <class T>
  T call(std::string_view method, const std::vector<QueryItem>& query, const std::string& token) {
    return decodeRecord<T>(http_, callBody(method, query, token), method);
  }
  template <class T>
  T post(std::string_view method, const nlohmann::json& body, const std::string& token) {
    return decodeRecord<T>(http_, postBody(method, body, token), method);
  }
  // The scopes Slack last reported for the token ("X-OAuth-Scopes").
  [[nodiscard]] const std::optional<std::string>& lastScopes() const { return lastScopes_; }

  // ---- Pure helpers ----

  // "mpdm-ann--ben-1" gives "Group with ann, ben"; anything else "Group message".
  [[nodiscard]] static std::string groupTitle(const std::optional<std::string>& name);
  // The link that opens a conversation in the Slack app.
  [[nodiscard]] static std::string openLink(const std::string& channel,
                                            const std::optional<std::string>& team);
  // The first "thread_ts" item of a permalink's query.
  [[nodiscard]] static std::optional<std::string> threadTs(std::string_view permalink);
  [[nodiscard]] static MissingScopes missingScopes(std::string_view granted);
  // A Slack timestamp as seconds since 1970; nothing unless the whole text is a number.
  [[nodiscard]] static std::optional<double> seconds(std::string_view ts);
  // Only Slack's own https pages are kept as links the owner opens.
  [[nodiscard]] static bool isSlackPage(const std::string& link);
  // Spaces (any script's) and tabs trimmed from both ends.
  [[nodiscard]] static std::string trimBlanks(std::string_view text);

  // Tests a user token with auth.test and refuses one without the scopes the source needs.
  // Nothing is stored.
  static slack::AuthTest validate(const std::string& token, const SourceContext& context);

  // ---- One pass (public for tests) ----

  std::vector<SourceItem> directMessages(const std::string& token, NorlStore& store,
                                         const std::map<std::string, TodayItem>& existing,
                                         const SourceSettings& settings, Bookkeeping& later);
  std::vector<SourceItem> mentions(const std::string& me, const std::string& token,
                                   NorlStore& store,
                                   const std::map<std::string, TodayItem>& existing,
                                   Bookkeeping& later);
  std::vector<Mention> searchMentions(const std::string& me, const std::string& token,
                                      NorlStore& store);
  bool repliedInThread(const Mention& mention, const std::string& me, const std::string& token,
                       NorlStore& store);
  // A user's display name, cached in the key-value table; "Someone" for no id. When Slack cannot
  // say (the user is gone, the answer is unreadable), or may not be asked now (the rate budget,
  // a rate limit), the id stands in, uncached. An id Slack does not know is not asked about
  // again for unknownUserFor.
  std::string userName(const std::optional<std::string>& id, const std::string& token,
                       NorlStore& store);
  // The most users one message's text may have looked up; later mentions show their ids.
  static constexpr size_t lookupsPerMessage = 10;
  static constexpr double unknownUserFor = 86400;
  static constexpr size_t unknownUsersKept = 4096;
  // Slack markup (<@U1>, <#C1|general>, <!here>, <https://x|label>) as readable text.
  std::string clean(std::string_view text, const std::string& token, NorlStore& store);

 private:
  void pollOnce(const std::string& token, NorlStore& store);
  // Puts the listed conversations in the order conversations.info asks about them.
  void readingOrder(std::vector<slack::IMList::IM>& channels);
  // One conversation's item, or nothing when it has none.
  std::optional<SourceItem> readConversation(const slack::IMList::IM& listed,
                                             const std::string& token, NorlStore& store,
                                             const std::map<std::string, TodayItem>& existing,
                                             Bookkeeping& later);
  // The link of an item showing the message `ts`: the one it already has when it shows that
  // message, else a fresh permalink. Only Slack's https pages are kept as links.
  std::optional<std::string> messageLink(const std::string& channel, const std::string& ts,
                                         const std::string& externalId, const TodayItem* existing,
                                         const std::string& token, NorlStore& store,
                                         Bookkeeping& later);
  std::vector<Mention> legacySearch(const std::string& query, const std::string& token);
  std::vector<Mention> contextSearch(const std::string& query, const std::string& token);
  std::string callBody(std::string_view method, const std::vector<QueryItem>& query,
                       const std::string& token);
  std::string postBody(std::string_view method, const nlohmann::json& body,
                       const std::string& token);
  std::string perform(const HttpRequest& request, std::string_view method);
  // The name already known for the id without asking Slack: the cached one, or the id itself
  // while Slack's user_not_found for it is remembered.
  [[nodiscard]] std::optional<std::string> knownName(const std::string& id,
                                                     const NorlStore& store) const;
  [[nodiscard]] Date now() const { return context_.now(); }

  SourceContext context_;
  SourceHTTP http_;
  std::string api_;
  SlackRateBudget& budget_;
  SlackTokens tokens_;
  std::optional<std::string> lastScopes_;
  std::stop_token stop_;
  // Ids users.info answered user_not_found for, with when; the oldest go first when full.
  std::map<std::string, double> unknownUsers_;
  // No users.info call before this time (seconds since 1970) after a rate limit.
  double lookupsPausedUntil_ = 0;
  // The least wait the current poll returns (a rate limit Slack named part-way).
  double waitAtLeast_ = 0;
  // When each direct conversation was last asked about (monotonic seconds), with its listing's
  // "updated" and "priority" then: a change in either moves it to the front of the next pass,
  // and so does a new message that could not be read yet.
  struct Seen {
    double at = 0;
    std::optional<double> updated;
    std::optional<double> priority;
    bool unreadNotRead = false;  // unread, and its newest message could not be read yet
  };
  std::map<std::string, Seen> infoSeen_;
};

}  // namespace norl
