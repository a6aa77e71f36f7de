// A source whose token the service refuses stops pretending: its reason is kept for the Sources
// page, its rows leave Today and get_today, and signing in again brings them back.

#include <gtest/gtest.h>

#include "core/sync/ProviderRegistry.h"
#include "core/workspace/Workspace.h"
#include "sources/SourceConnector.h"
#include "sources/SourceState.h"
#include "sources/TodayItemSync.h"
#include "sources/github/GitHubSource.h"
#include "sources/intercom/IntercomSource.h"
#include "sources/slack/SlackSource.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

class RefusedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.store.updateSettings([this](AppSettings& s) {
      s.sources.githubEnabled = true;
      s.sources.slackEnabled = true;
      s.sources.slackUserId = "UME";
      s.sources.intercomEnabled = true;
      s.sources.intercomHost = service.url("/us");
    });
    for (const SourceKind kind : {SourceKind::github, SourceKind::slack, SourceKind::intercom}) {
      bed.credentials->setToken("old", kind);
      TodayItemSync::upsert({{"x1", "Row", "", "Look", std::nullopt, std::nullopt}}, kind,
                            bed.store, bed.at(0));
    }
  }
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["github.api"] = service.url("/gh");
    c.hosts["slack.api"] = service.url("/slack");
    for (const char* region : {"intercom.us", "intercom.eu", "intercom.au"})
      c.hosts[region] = service.url("/us");
    return c;
  }
  std::set<SourceKind> shown() {
    std::set<SourceKind> out;
    for (const auto& item : workspace.openTodayItems()) out.insert(item.source);
    return out;
  }

  test::SourceBed bed;
  FakeHttpService service;
  ProviderRegistry registry;
  Workspace workspace{bed.store, registry, bed.clock, bed.monotonic};
  SlackRateBudget budget{SlackRateBudget::kInterval, bed.monotonic};
  SourceConnector connector{bed.store, context()};
};

TEST_F(RefusedTokenTest, ARefusedSourceIsToldAndItsRowsWaitUntilSignedInAgain) {
  ASSERT_EQ(shown(), (std::set<SourceKind>{SourceKind::github, SourceKind::slack,
                                           SourceKind::intercom}));
  service.route("/gh/notifications", [](const auto&) { return Answer::withStatus(401); });
  service.route("/slack/users.conversations", [](const auto&) {
    return Answer::json(R"({"ok":false,"error":"token_revoked"})");
  });
  service.route("/us/conversations/search", [](const auto&) { return Answer::withStatus(401); });

  GitHubSource github(context());
  SlackSource slack(context(), budget, [] { return std::optional<std::string>(); });
  IntercomSource intercom(context());
  for (SourceProvider* source : std::initializer_list<SourceProvider*>{&github, &slack, &intercom}) {
    try {
      source->poll(bed.store, {});
      ADD_FAILURE() << enumText(source->kind());
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), ProviderError::Case::needsSignIn) << e.what();
    }
    EXPECT_FALSE(connector.isConnected(source->kind()));
  }
  EXPECT_EQ(SourceState::signInReason(SourceKind::github, bed.store),
            "GitHub refused the credential");
  EXPECT_EQ(SourceState::signInReason(SourceKind::slack, bed.store),
            "Slack refused the token (token_revoked)");
  EXPECT_EQ(SourceState::signInReason(SourceKind::intercom, bed.store),
            "Intercom refused the credential");
  EXPECT_TRUE(shown().empty());

  // Signing in again brings the rows back.
  service.route("/gh/user", [](const auto&) { return Answer::json(R"({"login":"octo"})"); });
  service.route("/slack/auth.test", [](const auto&) {
    return Answer::json(R"({"ok":true,"user_id":"UME","team_id":"T1"})");
  });
  service.route("/us/me", [](const auto&) {
    return Answer::json(R"({"type":"admin","id":"42","app":{"id_code":"app1"}})");
  });
  connector.connect(SourceKind::github, "new");
  EXPECT_EQ(shown(), std::set<SourceKind>{SourceKind::github});
  connector.connect(SourceKind::slack, "xoxp-new");
  connector.connect(SourceKind::intercom, "new");
  EXPECT_EQ(shown(), (std::set<SourceKind>{SourceKind::github, SourceKind::slack,
                                           SourceKind::intercom}));
}

}  // namespace
}  // namespace norl
