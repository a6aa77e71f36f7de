#pragma once

// GitHub notifications that ask something of the owner (review requests, mentions, assignments)
// become Today items; resolving one marks its thread read on GitHub.

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/SourceProvider.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceHTTP.h"
#include "sources/TodayItemSync.h"

namespace norl {

class GitHubSource final : public SourceProvider {
 public:
  static constexpr double minInterval = 60;
  static constexpr double offInterval = 3600;
  static constexpr size_t maxPages = 10;
  // Open rows whose threads one poll looks at when the list was longer than the pages read: with
  // a poll a minute, the list's pages and these stay far inside GitHub's 5,000 requests an hour.
  static constexpr size_t maxThreadLooks = 40;
  // A row's detail line, in characters, as the other sources cut theirs.
  static constexpr size_t detailLimit = 140;

  struct Thread {
    struct Subject {
      std::string title;
      std::optional<std::string> url;
      std::optional<std::string> type;
    };
    struct Repository {
      std::string name;
      std::string fullName;
      std::optional<std::string> htmlURL;
    };
    std::string id;
    std::optional<bool> unread;
    std::string reason;
    std::optional<std::string> updatedAt;
    Subject subject;
    Repository repository;
    static Thread read(const JsonIn& in);
  };

  explicit GitHubSource(SourceContext context);

  [[nodiscard]] static SourceEntry entry();
  // The API and web bases ("github.api", "github.web" in the context's hosts).
  [[nodiscard]] static std::string apiBase(const SourceContext& context);
  [[nodiscard]] static std::string webBase(const SourceContext& context);

  [[nodiscard]] SourceKind kind() const override { return SourceKind::github; }
  double poll(NorlStore& store, std::stop_token stop) override;
  // Records the resolution, then marks the thread read on GitHub (only for a notification this
  // source listed).
  void markDone(const TodayItem& item, NorlStore& store) override;

  // The login of the token's owner.
  static std::string validate(const std::string& token, const SourceContext& context);

  [[nodiscard]] SourceItem item(const Thread& thread) const;
  // The next page's address from a "Link" header, when it is on the API's own host.
  [[nodiscard]] std::optional<std::string> nextLink(const std::optional<std::string>& header) const;
  // The rel="next" address of a Link header, wherever it points.
  [[nodiscard]] static std::optional<std::string> nextTarget(
      const std::optional<std::string>& header);
  // The web page of an API address (".../repos/o/r/pulls/12" gives "/o/r/pull/12").
  [[nodiscard]] std::optional<std::string> htmlURL(std::string_view apiURL) const;
  // The number of an issue, pull request or discussion address.
  [[nodiscard]] static std::optional<std::string> number(std::string_view apiURL);
  [[nodiscard]] static std::vector<std::pair<std::string, std::string>> headers(
      const std::string& token);

 private:
  double pollOnce(const std::string& token, NorlStore& store);
  // Looks at the threads of open rows the list did not reach, a few each poll in turn, and
  // resolves those read, done or gone on GitHub.
  void lookAtUnlisted(const std::string& token, const std::set<std::string>& listed,
                      NorlStore& store);
  void checkRateLimit(const HttpResponse& response, std::string_view endpoint) const;

  SourceContext context_;
  SourceHTTP http_;
  std::string api_;
  std::string web_;
  std::stop_token stop_;
};

}  // namespace norl
