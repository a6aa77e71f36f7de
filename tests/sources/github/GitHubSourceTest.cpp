/*
 * Runs the GitHub source against a fake API: polling notifications into Today items, resolving
 * those that are gone, and marking threads read when the owner is done with them. A poll reads
 * pages by following Link headers, then writes items, and it keeps its bookmark and interval in
 * the store for the next poll. A thread missing from the list counts as gone only when the list
 * was read whole; otherwise single threads are looked up by id, a limited number per poll. A
 * refused credential switches the source off and leaves a sign-in reason in the store.
 */
#include "sources/github/GitHubSource.h"

#include <gtest/gtest.h>

#include "core/util/Log.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

class GitHubSourceTest : public ::testing::Test {
 protected:
  // A poll needs both the stored token and the setting. With the setting off it returns 3600 and
  // does not ask GitHub.
  void SetUp() override {
    bed.credentials->setToken("ghp_1", SourceKind::github);
    bed.store.updateSettings([](AppSettings& s) { s.sources.githubEnabled = true; });
  }
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["github.api"] = service.url();
    return c;
  }
  // Has the shape of an API notification. There is no "unread" field unless a test adds one, and
  // its absence counts as unread; without a subject path the item can only link to the repository.
  nlohmann::json thread(const std::string& id, const std::string& reason,
                        std::optional<std::string> subjectPath = std::nullopt) {
    nlohmann::json t = {
        {"id", id},
        {"reason", reason},
        {"updated_at", "2024-05-01T09:00:00Z"},
        {"subject", {{"title", "Fix the build"}, {"type", "PullRequest"}}},
        {"repository",
         {{"name", "repo"}, {"full_name", "o/repo"}, {"html_url", "https://github.com/o/repo"}}}};
    if (subjectPath) t["subject"]["url"] = service.url(*subjectPath);
    return t;
  }
  Answer page(const std::vector<nlohmann::json>& threads) {
    return Answer::json(nlohmann::json(threads).dump());
  }
  // Collects the ids of the stored GitHub items that are not resolved. Resolved items stay in the
  // store, so counting those stored would not show what has left Today.
  std::set<std::string> open() {
    std::set<std::string> out;
    for (const auto& [id, item] : TodayItemSync::existing(SourceKind::github, bed.store))
      if (!item.resolved) out.insert(id);
    return out;
  }

  test::SourceBed bed;
  FakeHttpService service;
  // Built from `context()`, which needs the bed and the service's address, so it has to stay
  // declared after both.
  GitHubSource github{context()};
};

TEST_F(GitHubSourceTest, NotificationsThatAskSomethingBecomeItems) {
  // Uses the fake service's own address, because a next link to another host is not followed. The
  // header puts a "prev" link first, so the relation has to be read, not just the first address.
  const std::string next = "<" + service.url("/notifications?page=2") + ">; rel=\"next\"";
  service.script(
      "/notifications",
      page({thread("1", "review_requested", "/repos/o/repo/pulls/12"), thread("2", "subscribed"),
            thread("3", "mention", "/repos/o/repo/commits/abc")})
          .header("X-Poll-Interval", "30")
          .header("Last-Modified", "Wed, 01 May 2024 09:00:00 GMT")
          .header("Link", "<https://elsewhere.example/x>; rel=\"prev\", " + next));
  auto unreadFalse = thread("5", "assign");
  // Comes in the list but is already read, so it must not become an item.
  unreadFalse["unread"] = false;
  service.script("/notifications", page({thread("4", "assign"), unreadFalse}));

  // The service asked for 30 seconds; the source does not go below 60 and stores the raised value.
  EXPECT_EQ(github.poll(bed.store, {}), 60);
  const auto first = service.requests("/notifications")[0];
  EXPECT_EQ(first.query("per_page"), "50");
  EXPECT_EQ(first.query("participating"), "true");
  EXPECT_EQ(first.header("authorization"), "Bearer ghp_1");
  EXPECT_EQ(first.header("x-github-api-version"), "2022-11-28");
  // Without a bookmark from an earlier poll there is nothing to make the request conditional on.
  EXPECT_EQ(first.header("if-modified-since"), std::nullopt);
  EXPECT_EQ(service.requests("/notifications")[1].query("page"), "2");

  const auto items = TodayItemSync::existing(SourceKind::github, bed.store);
  ASSERT_EQ(open(), (std::set<std::string>{"1", "3", "4"}));
  EXPECT_EQ(items.at("1").title, "Review requested");
  EXPECT_EQ(items.at("1").actionLabel, "Review");
  // The number is taken from the end of the subject's API address. A commit address has no number,
  // so item 3 shows the repository name alone.
  EXPECT_EQ(items.at("1").detail, "repo #12 \u00B7 Fix the build");
  EXPECT_EQ(items.at("1").url, "https://github.com/o/repo/pull/12");
  // 09:00 UTC, the thread's updated_at, and not the 10:00 of the poll.
  EXPECT_EQ(toSeconds(items.at("1").createdAt), 1714554000);
  EXPECT_EQ(items.at("3").detail, "repo \u00B7 Fix the build");
  EXPECT_EQ(items.at("3").url, "https://github.com/o/repo/commit/abc");
  EXPECT_EQ(items.at("4").title, "Assigned");
  EXPECT_EQ(items.at("4").url, "https://github.com/o/repo");
  EXPECT_EQ(bed.store.value("github.pollInterval"), "60");
  EXPECT_EQ(bed.store.value("github.lastModified"), "Wed, 01 May 2024 09:00:00 GMT");

  // Unchanged: a 304 leaves everything as it was.
  service.script("/notifications", Answer::withStatus(304).header("X-Poll-Interval", "120"));
  EXPECT_EQ(github.poll(bed.store, {}), 120);
  // Index 2 is this poll's request, as the first poll read two pages. It sends back the
  // Last-Modified of the first page word for word.
  EXPECT_EQ(service.requests("/notifications")[2].header("if-modified-since"),
            "Wed, 01 May 2024 09:00:00 GMT");
  EXPECT_EQ(bed.store.value("github.pollInterval"), "120");
  EXPECT_EQ(open().size(), 3u);

  // An empty list resolves every open item.
  service.script("/notifications", page({}));
  // This answer has no interval header, so the stored 120 stays in force.
  EXPECT_EQ(github.poll(bed.store, {}), 120);
  EXPECT_TRUE(open().empty());
}

TEST_F(GitHubSourceTest, APartialReadResolvesNothingAndKeepsTheOldBookmark) {
  // Every thread looked at is still unread.
  service.gate([this](const FakeHttpService::Request& r) -> std::optional<Answer> {
    // Returning nullopt hands the request on to the scripted answers and routes, so only lookups
    // by thread id are answered here.
    const std::string prefix = "/notifications/threads/";
    if (!r.path.starts_with(prefix)) return std::nullopt;
    return Answer::json(thread(r.path.substr(prefix.size()), "mention").dump());
  });
  service.script("/notifications", page({thread("1", "mention")}));
  github.poll(bed.store, {});
  // A known old value shows below whether a poll replaced the bookmark or left it.
  bed.store.setValue("old", "github.lastModified");

  // The page cap: threads past the tenth page were not seen, so nothing is taken as gone.
  service.route("/notifications", [this](const FakeHttpService::Request&) {
    return page({thread("2", "mention")})
        .header("Link", "<" + service.url("/notifications?page=n") + ">; rel=\"next\"")
        .header("Last-Modified", "new");
  });
  github.poll(bed.store, {});
  // One request from the first poll plus the ten pages of this one.
  EXPECT_EQ(service.requests("/notifications").size(), 11u);
  // Thread 1 was in none of the pages read but stays open. Stopping at the limit still counts as a
  // success, so the new bookmark is kept.
  EXPECT_EQ(open(), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(bed.store.value("github.lastModified"), "new");

  // A later page that fails: the first page's Last-Modified is not kept.
  bed.store.setValue("old", "github.lastModified");
  // Counts requests across the poll: the first page succeeds and the second gets a 502.
  int served = 0;
  service.route("/notifications", [&](const FakeHttpService::Request&) {
    if (++served == 2) return Answer::withStatus(502);
    return page({thread("3", "mention")})
        .header("Link", "<" + service.url("/notifications?page=2") + ">; rel=\"next\"")
        .header("Last-Modified", "newer");
  });
  EXPECT_THROW(github.poll(bed.store, {}), ProviderError);
  EXPECT_EQ(bed.store.value("github.lastModified"), "old");
  // Thread 3 stood on the page that did arrive, yet it is not stored. The items are written only
  // after the reading has succeeded, so a failure leaves the store as it was.
  EXPECT_EQ(open(), (std::set<std::string>{"1", "2"}));

  // A next page on another host is not followed, and the list is not whole without it.
  service.script(
      "/notifications",
      page({thread("4", "mention")})
          .header("Link", "<https://elsewhere.example/notifications?page=2>; rel=\"next\""));
  github.poll(bed.store, {});
  // Thread 4 is taken in, but 1 and 2 are not resolved, because the rest of the list could not be
  // read.
  EXPECT_EQ(open(), (std::set<std::string>{"1", "2", "4"}));
}

// GitHub's notifications as documented: unread threads newest first (all=true adds the read
// ones), participating=true keeps those the owner takes part in (not the watched repositories'),
// at most 50 a page with a Link to the next; a thread is looked at by its id, read ones too, and
// one marked done is gone (404).
class GitHubNotifications {
 public:
  explicit GitHubNotifications(FakeHttpService& service) : service_(service) {}
  std::vector<nlohmann::json> threads;  // newest first
  size_t looks = 0;

  // Answers lookups and list requests from the current `threads`, so a test changes GitHub's state
  // by editing that vector between polls. Other paths get nullopt.
  std::optional<Answer> operator()(const FakeHttpService::Request& r) {
    const std::string prefix = "/notifications/threads/";
    if (r.path.starts_with(prefix)) {
      ++looks;
      const std::string id = r.path.substr(prefix.size());
      for (const auto& t : threads)
        if (t["id"] == id) return Answer::json(t.dump());
      return Answer::withStatus(404, R"({"message":"Not Found"})");
    }
    if (r.path != "/notifications") return std::nullopt;
    const bool participating = r.query("participating") == "true";
    const bool all = r.query("all") == "true";
    std::vector<nlohmann::json> listed;
    // A thread without an unread field counts as unread. "subscribed" stands in for threads of
    // repositories the owner merely watches.
    for (const auto& t : threads)
      if ((all || t.value("unread", true)) && (!participating || t["reason"] != "subscribed"))
        listed.push_back(t);
    const size_t perPage = std::min<size_t>(50, std::stoul(r.query("per_page").value_or("50")));
    const size_t number = std::stoul(r.query("page").value_or("1"));
    // Pages count from 1, so page 3 at 50 a page covers rows 100 to 149. Both ends are clamped to
    // the list, and a page past its end comes back empty instead of running over it.
    const size_t from = std::min(listed.size(), (number - 1) * perPage);
    const size_t to = std::min(listed.size(), number * perPage);
    auto answer = Answer::json(
        nlohmann::json(std::vector<nlohmann::json>(listed.begin() + from, listed.begin() + to))
            .dump());
    // The link is sent only while rows remain, which is how the reader can tell it has the whole
    // list.
    if (to < listed.size())
      answer.header("Link", "<" +
                                service_.url("/notifications?participating=" +
                                             std::string(participating ? "true" : "false") +
                                             "&per_page=" + std::to_string(perPage) +
                                             "&page=" + std::to_string(number + 1)) +
                                ">; rel=\"next\"");
    return answer;
  }
  // Returns a reference into the vector, so it holds only until threads are added or removed. An
  // unknown id throws, which exposes a mistake in the test's own data.
  nlohmann::json& byId(const std::string& id) {
    for (auto& t : threads)
      if (t["id"] == id) return t;
    throw std::out_of_range(id);
  }

 private:
  FakeHttpService& service_;
};

// More unread than the pages read: 1,000 threads of watched repositories and 560 mentions. The
// mentions come past the watched ones, and rows that sank below the pages and were then read or
// marked done on github.com leave Today within a few polls.
TEST_F(GitHubSourceTest, PastFiveHundredUnreadThreadsHandledOnGitHubStillResolve) {
  GitHubNotifications hub(service);
  const auto add = [&](int id, const std::string& reason, double minutesAgo) {
    auto t = thread(std::to_string(id), reason);
    t["updated_at"] = SourceText::iso(bed.at(-60.0 * minutesAgo));
    t["unread"] = true;
    return t;
  };
  // Watched threads are up to 100 minutes old and the mentions 200 or more, so the mentions sit
  // behind them. Without the participating filter, ten pages of 50 would hold nothing but watched
  // threads.
  for (int i = 0; i < 1000; ++i) hub.threads.push_back(add(100000 + i, "subscribed", i * 0.1));
  for (int i = 0; i < 560; ++i) hub.threads.push_back(add(1000 + i, "mention", 200 + i));
  // Passed by reference: a copy would not see the threads changed later in the test.
  service.gate(std::ref(hub));
  github.poll(bed.store, {});
  EXPECT_EQ(service.requests("/notifications")[0].query("participating"), "true");
  ASSERT_EQ(open().size(), 500u);
  // Ten pages of 50 reach mentions 1000 to 1499, so this is the last row read. The 60 after it are
  // not seen.
  EXPECT_TRUE(open().contains("1499"));

  // A hundred newer mentions: rows 1400 to 1499 sink below the pages and stay while unread.
  std::vector<nlohmann::json> newer;
  for (int i = 0; i < 100; ++i) newer.push_back(add(5000 + i, "mention", 100 + i * 0.5));
  // The pages now hold the 100 new mentions and 1000 to 1399. With 1400 to 1499 still open from
  // before, that makes 600.
  hub.threads.insert(hub.threads.begin(), newer.begin(), newer.end());
  github.poll(bed.store, {});
  ASSERT_EQ(open().size(), 600u);

  // The owner reads nine of the sunk rows on github.com and marks one done.
  const std::set<std::string> handled = {"1400", "1407", "1433", "1450", "1461",
                                         "1470", "1488", "1490", "1498", "1499"};
  // Runs before the erase below, since `byId` throws for a thread that is gone. Nine lookups will
  // answer as read, and 1499 with a 404.
  for (const auto& id : handled) hub.byId(id)["unread"] = false;
  std::erase_if(hub.threads, [](const nlohmann::json& t) { return t["id"] == "1499"; });
  // One poll may look up only a limited number of the 100 sunk threads, so the handled ones may
  // take several polls to be found. The bound below keeps the cost of one poll fixed.
  for (int poll = 0; poll < 3; ++poll) {
    const size_t before = service.requests().size();
    github.poll(bed.store, {});
    EXPECT_LE(service.requests().size() - before,
              GitHubSource::maxPages + GitHubSource::maxThreadLooks);
  }
  const auto stillOpen = open();
  for (const auto& id : handled) EXPECT_FALSE(stillOpen.contains(id)) << id;
  // 600 less the ten handled ones. The other sunk rows are still unread and must stay, as 1401
  // shows.
  EXPECT_EQ(stillOpen.size(), 590u);
  EXPECT_TRUE(stillOpen.contains("1401"));
}

// A lone surrogate costs one character, not the pass; a huge title with line breaks and NUL
// becomes one short line.
TEST_F(GitHubSourceTest, OddTextsCostOnlyTheirOwnCharacters) {
  // The placeholder marks where the broken escape goes. It is put into the finished text, because
  // a lone surrogate has no valid UTF-8 form to store in the JSON value.
  auto odd = thread("1", "mention");
  odd["subject"]["title"] = "Fix PLACEHOLDER";
  odd["repository"]["description"] = "PLACEHOLDER";  // a field Norl does not read
  auto huge = thread("2", "assign");
  huge["subject"]["title"] =
      "Ti\u202etle" + std::string(1, '\0') + " one " + std::string(200000, 'x') + "\nline two";
  std::string body = nlohmann::json(std::vector<nlohmann::json>{odd, huge}).dump();
  // Replaces the 11 letters of the word with the escape until none are left. The escape does not
  // contain the word, so the loop ends.
  for (size_t at; (at = body.find("PLACEHOLDER")) != std::string::npos;)
    body.replace(at, 11, "\\ud800");
  service.script("/notifications", Answer::json(body));
  ASSERT_NO_THROW(github.poll(bed.store, {}));
  const auto items = TodayItemSync::existing(SourceKind::github, bed.store);
  EXPECT_EQ(open(), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(items.at("1").detail, "repo \u00B7 Fix \uFFFD");
  // "repo · Title one " is 17 characters and the ellipsis one more, so the x's fill the remaining
  // detailLimit - 18. The direction mark and the NUL are dropped, and the second line is cut off.
  EXPECT_EQ(items.at("2").detail,
            "repo \u00B7 Title one " + std::string(GitHubSource::detailLimit - 18, 'x') + "\u2026");
}

TEST_F(GitHubSourceTest, RateLimitsAndRefusals) {
  struct Row {
    Answer answer;
    std::string expected;
  };
  // Ten seconds after the bed's now, which is less than the shortest wait the source accepts.
  const std::string soon = std::to_string(1714557600 + 10);
  // A reset 10 seconds away is raised to 60, Retry-After wins over the reset time, and a reset
  // that is not a number gives 300. A 403 with requests remaining is an ordinary failure. The 401
  // has to come last: it switches the source off, and a later row would not reach the service.
  const std::vector<Row> rows = {
      {Answer::withStatus(403)
           .header("X-RateLimit-Remaining", "0")
           .header("X-RateLimit-Reset", soon),
       "Rate limited, retry in 60 s"},
      {Answer::withStatus(403)
           .header("X-RateLimit-Remaining", "0")
           .header("X-RateLimit-Reset", soon)
           .header("Retry-After", "90"),
       "Rate limited, retry in 90 s"},
      {Answer::withStatus(429)
           .header("X-RateLimit-Remaining", "0")
           .header("X-RateLimit-Reset", "soon"),
       "Rate limited, retry in 300 s"},
      {Answer::withStatus(403).header("X-RateLimit-Remaining", "5"),
       "GitHub GET /notifications failed: HTTP 403"},
      {Answer::withStatus(401), "Needs sign-in: GitHub refused the credential"},
  };
  for (const auto& row : rows) {
    service.script("/notifications", row.answer);
    try {
      github.poll(bed.store, {});
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), row.expected);
    }
  }
  EXPECT_EQ(SourceState::signInReason(SourceKind::github, bed.store),
            "GitHub refused the credential");
  EXPECT_FALSE(bed.store.settings().sources.githubEnabled);
  EXPECT_EQ(github.poll(bed.store, {}), 3600);

  // Switched on again so that the poll gets as far as looking for the token.
  bed.store.updateSettings([](AppSettings& s) { s.sources.githubEnabled = true; });
  bed.credentials->deleteToken(SourceKind::github);
  try {
    github.poll(bed.store, {});
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("No GitHub token"));
  }
  // The stored reason is worded differently from the thrown error: it also says where the token
  // was expected.
  EXPECT_EQ(SourceState::signInReason(SourceKind::github, bed.store),
            "No GitHub token in the Keychain");
}

TEST_F(GitHubSourceTest, MarkDoneMarksOnlyItsOwnThreadsRead) {
  auto item = [&](SourceKind kind, std::string id, Actor by) {
    return TodayItem("x", kind, std::move(id), "t", "", std::nullopt, "needs", std::nullopt,
                     bed.at(0), std::move(by));
  };
  const Actor rule = Actor::rule("GitHub");
  // None of these three may reach GitHub: one is another source's item, one has an id that is not
  // a thread number and so must not go into a path, and one was added by an agent.
  github.markDone(item(SourceKind::slack, "im:D1", Actor::rule("Slack")), bed.store);
  github.markDone(item(SourceKind::github, "../../user", rule), bed.store);
  github.markDone(item(SourceKind::github, "77", Actor::agent("a", "Agent")), bed.store);
  EXPECT_TRUE(service.requests().empty());
  // The resolve time is noted even where no request is sent, so a later poll can still compare
  // activity with it.
  EXPECT_EQ(bed.store.value("sources.resolvedAt.slack.im:D1"), "1714557600.0");
  EXPECT_EQ(bed.store.value("sources.resolvedAt.github.77"), "1714557600.0");

  service.script(Answer::withStatus(205));
  github.markDone(item(SourceKind::github, "123", rule), bed.store);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "PATCH");
  EXPECT_EQ(service.requests()[0].path, "/notifications/threads/123");

  // A refusal here asks for a new sign-in, just as one during a poll does.
  service.script(Answer::withStatus(401));
  EXPECT_THROW(github.markDone(item(SourceKind::github, "124", rule), bed.store), ProviderError);
  EXPECT_TRUE(SourceState::needsSignIn(SourceKind::github, bed.store));
  bed.credentials->deleteToken(SourceKind::github);
  // Without a token there is nothing to send. Marking done stays quiet then, so the owner can
  // still finish the item.
  EXPECT_NO_THROW(github.markDone(item(SourceKind::github, "125", rule), bed.store));
}

TEST_F(GitHubSourceTest, AddressesOfSubjects) {
  // The site writes "pull" where the API writes "pulls". A release's API id has no place in a web
  // address, so it leads to the list of releases and gives no number. Paths without both an owner
  // and a repository give no address.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>
      rows = {
          {"/repos/o/r/pulls/12", "https://github.com/o/r/pull/12", "12"},
          {"/repos/o/r/issues/7", "https://github.com/o/r/issues/7", "7"},
          {"/repos/o/r/releases/99", "https://github.com/o/r/releases", std::nullopt},
          {"/repos/o/r/discussions/+3", "https://github.com/o/r/discussions/+3", "+3"},
          {"/repos/o/r", "https://github.com/o/r", std::nullopt},
          {"/repos/o", std::nullopt, std::nullopt},
          {"/orgs/o/r/x", std::nullopt, std::nullopt},
      };
  for (const auto& [path, html, number] : rows) {
    EXPECT_EQ(github.htmlURL(service.url(path)), html) << path;
    EXPECT_EQ(GitHubSource::number(service.url(path)), number) << path;
  }
  // Only addresses on the configured API host are translated.
  EXPECT_EQ(github.htmlURL("https://api.other.com/repos/o/r/pulls/1"), std::nullopt);
  // The host is right but the relation is "last", and in the line below it is the other way round.
  // Both must fit before a link is followed.
  EXPECT_EQ(github.nextLink("<" + service.url("/n?p=2") + ">; rel=\"last\""), std::nullopt);
  EXPECT_EQ(github.nextLink("<https://evil.example/n?p=2>; rel=\"next\""), std::nullopt);
}

TEST_F(GitHubSourceTest, APastedTokenNamesItsLogin) {
  service.script("/user", Answer::json(R"({"login":"octo"})"));
  // The token to test is passed in, so it can be tried before it is stored. An answer without a
  // login is an error, even with HTTP 200.
  EXPECT_EQ(GitHubSource::validate("ghp_1", context()), "octo");
  service.script("/user", Answer::json(R"({"name":"x"})"));
  EXPECT_THROW(GitHubSource::validate("ghp_1", context()), ProviderError);
}

}  // namespace
}  // namespace norl
