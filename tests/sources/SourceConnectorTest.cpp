#include "sources/SourceConnector.h"

#include <gtest/gtest.h>

#include "core/models/ContextChip.h"
#include "core/secrets/MemorySecrets.h"
#include "core/util/Log.h"
#include "sources/SourceFactory.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceState.h"
#include "sources/TodayItemSync.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

// A source that remembers what it was asked; markDone fails when told to.
class RecordingSource final : public SourceProvider {
 public:
  RecordingSource(SourceKind kind, std::vector<std::string>* done, bool failMarkDone)
      : kind_(kind), done_(done), fail_(failMarkDone) {}
  [[nodiscard]] SourceKind kind() const override { return kind_; }
  double poll(NorlStore&, std::stop_token) override { return 60; }
  void markDone(const TodayItem& item, NorlStore&) override {
    if (fail_) throw ProviderError::failed("GitHub PATCH /notifications/threads failed: HTTP 500");
    done_->push_back(item.id);
  }

 private:
  SourceKind kind_;
  std::vector<std::string>* done_;
  bool fail_;
};

// Entries for github (checked against GET /user of the fake service), slack, intercom and the
// calendar chips, as the real sources will provide them.
SourceCatalog testCatalog(std::vector<std::string>* done, bool failMarkDone = false) {
  SourceCatalog catalog;
  for (const SourceKind kind :
       {SourceKind::github, SourceKind::slack, SourceKind::intercom, SourceKind::calendar}) {
    SourceEntry entry;
    entry.kind = kind;
    entry.make = [=](const SourceContext&) {
      return std::make_shared<RecordingSource>(kind, done, failMarkDone);
    };
    catalog.add(entry);
  }
  SourceEntry github = *catalog.find(SourceKind::github);
  github.check = [](const std::string& token, const SourceContext& context) {
    SourceHTTP http(SourceKind::github, context.session);
    HttpRequest request;
    request.url = context.host("github.api", "https://api.github.com") + "/user";
    request.headers = {{"Authorization", "Bearer " + token}};
    const auto response = http.send(request, "GET /user");
    http.check(response, "GET /user", {200});
    const auto login = http.decode<nlohmann::json>(response.body, "GET /user")["login"];
    ConnectPlan plan;
    plan.settings = [login = login.get<std::string>()](SourceSettings& s) {
      s.githubLogin = login;
    };
    plan.removeValues = {"github.lastModified"};
    plan.confirmation = "Connected as " + login.get<std::string>();
    return plan;
  };
  catalog.add(github);
  return catalog;
}

class SourceConnectorTest : public ::testing::Test {
 protected:
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["github.api"] = service.url();
    return c;
  }
  test::SourceBed bed;
  FakeHttpService service;
  std::vector<std::string> done;
  SourceConnector connector{bed.store, context(), testCatalog(&done)};
};

TEST_F(SourceConnectorTest, APastedTokenIsCheckedTrimmedAndStored) {
  bed.store.setValue("old", "github.lastModified");
  bed.store.setValue("GitHub refused the credential", "sources.needsSignIn.github");
  service.script("/user", Answer::json(R"({"login":"octo"})"));
  LogCapture log;

  EXPECT_EQ(connector.connect(SourceKind::github, "  ghp_abc \n"), "Connected as octo");
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer ghp_abc");
  EXPECT_EQ(bed.credentials->token(SourceKind::github), "ghp_abc");
  const auto settings = bed.store.settings().sources;
  EXPECT_TRUE(settings.githubEnabled);
  EXPECT_EQ(settings.githubLogin, "octo");
  EXPECT_EQ(bed.store.value("github.lastModified"), std::nullopt);
  EXPECT_FALSE(SourceState::needsSignIn(SourceKind::github, bed.store));
  EXPECT_TRUE(connector.isConnected(SourceKind::github));
  EXPECT_TRUE(log.contains("github connected"));
}

TEST_F(SourceConnectorTest, RefusedOrFailedChecksStoreNothing) {
  auto expectFailure = [&](SourceKind kind, const std::string& credential,
                           const ProviderError& expected) {
    try {
      connector.connect(kind, credential);
      ADD_FAILURE() << "connected " << credential;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e, expected) << e.what();
    }
  };
  expectFailure(SourceKind::github, " \n\t ",
                ProviderError::failed("Paste the GitHub token first"));
  expectFailure(SourceKind::mail, "", ProviderError::failed("Mail has nothing to connect"));
  expectFailure(SourceKind::calendar, "x",
                ProviderError::failed("Calendar has nothing to connect"));
  EXPECT_TRUE(service.requests().empty());

  service.script("/user", Answer::withStatus(401));
  expectFailure(SourceKind::github, "bad",
                ProviderError::needsSignIn(
                    "GitHub did not accept this GitHub token. Check it and try again."));
  service.script("/user", Answer::withStatus(500));
  expectFailure(SourceKind::github, "bad",
                ProviderError::failed("GitHub GET /user failed: HTTP 500"));
  service.script("/user", Answer::withStatus(429).header("Retry-After", "12"));
  expectFailure(SourceKind::github, "bad", ProviderError::rateLimited(12));

  EXPECT_EQ(bed.credentials->token(SourceKind::github), std::nullopt);
  EXPECT_FALSE(bed.store.settings().sources.githubEnabled);
}

// A keyring that refuses writes: connecting fails with the old token kept and nothing switched on,
// instead of "Connected as ..." with nothing stored.
TEST_F(SourceConnectorTest, AKeyringThatRefusesTheTokenFailsTheConnect) {
  class RefusingWrites final : public SecretStoring {
   public:
    SecretLookup lookup(const std::string& name) override { return memory.lookup(name); }
    std::optional<SecretFailure> store(const std::string&, const std::string&) override {
      return SecretFailure{-1, "The keyring is locked"};
    }
    std::optional<SecretFailure> erase(const std::string& name) override {
      return memory.erase(name);
    }
    MemorySecrets memory;
  };
  auto backend = std::make_shared<RefusingWrites>();
  (void)backend->memory.store("source.github", "ghp_old");
  Keychain keychain(backend);
  SourceContext c = context();
  c.credentials = std::make_shared<KeychainSourceCredentials>(keychain);
  SourceConnector refusing{bed.store, c, testCatalog(&done)};
  bed.store.setValue("GitHub refused the credential", "sources.needsSignIn.github");
  service.script("/user", Answer::json(R"({"login":"octo"})"));

  try {
    (void)refusing.connect(SourceKind::github, "ghp_new");
    ADD_FAILURE() << "connected";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed(
                     "The keyring did not save the GitHub sign-in. The one saved before is kept."));
  }
  EXPECT_EQ(keychain.get("source.github"), "ghp_old");
  EXPECT_FALSE(bed.store.settings().sources.githubEnabled);
  EXPECT_TRUE(SourceState::needsSignIn(SourceKind::github, bed.store));
}

TEST_F(SourceConnectorTest, DisconnectRemovesWhatTheSourceOwnsOnly) {
  service.script("/user", Answer::json(R"({"login":"octo"})"));
  connector.connect(SourceKind::github, "t");
  TodayItemSync::upsert(
      {SourceItem{"1", "PR", "", {}, {}, {}}, SourceItem{"2", "Issue", "", {}, {}, {}}},
      SourceKind::github, bed.store, bed.at(0));
  bed.store.update<TodayItem>("src.github.2", [](TodayItem& t) { t.resolved = true; });
  TodayItem agents("agent-item", SourceKind::github, "9", "By an agent", "", std::nullopt, "needs",
                   std::nullopt, bed.at(0), Actor::agent("a", "Agent"));
  TodayItem slacks("src.slack.im:1", SourceKind::slack, "im:1", "DM", "", std::nullopt, "needs",
                   std::nullopt, bed.at(0), Actor::rule("Slack"));
  bed.store.saveAll(std::vector<TodayItem>{agents, slacks});
  bed.store.saveAll(std::vector<ContextChip>{
      ContextChip("github.c1", "c1", "github", "PR open", Actor::rule("GitHub")),
      ContextChip("calendar.c1", "c1", "calendar", "Meeting", Actor::rule("Calendar"))});
  bed.store.setValue("123", "sources.resolvedAt.github.1");
  bed.store.setValue("reason", "sources.needsSignIn.github");

  connector.disconnect(SourceKind::github);
  EXPECT_FALSE(connector.isConnected(SourceKind::github));
  EXPECT_EQ(bed.credentials->token(SourceKind::github), std::nullopt);
  const auto settings = bed.store.settings().sources;
  EXPECT_FALSE(settings.githubEnabled);
  EXPECT_EQ(settings.githubLogin, "octo");
  std::set<std::string> items;
  for (const auto& t : bed.store.all<TodayItem>()) items.insert(t.id);
  EXPECT_EQ(items, (std::set<std::string>{"agent-item", "src.slack.im:1"}));
  ASSERT_EQ(bed.store.all<ContextChip>().size(), 1u);
  EXPECT_EQ(bed.store.all<ContextChip>()[0].id, "calendar.c1");
  EXPECT_EQ(bed.store.value("sources.resolvedAt.github.1"), "123");
  EXPECT_FALSE(SourceState::needsSignIn(SourceKind::github, bed.store));

  bed.credentials->setSecret("r", "source.slack.refresh");
  bed.credentials->setSecret("e", "source.slack.expiry");
  bed.credentials->setSecret("keep", "source.granola.client");
  connector.disconnect(SourceKind::slack);
  EXPECT_EQ(bed.credentials->secret("source.slack.refresh"), std::nullopt);
  EXPECT_EQ(bed.credentials->secret("source.slack.expiry"), std::nullopt);
  EXPECT_EQ(bed.credentials->secret("source.granola.client"), "keep");
}

TEST_F(SourceConnectorTest, ConnectedNeedsBothTheSwitchAndAToken) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.intercomEnabled = true; });
  EXPECT_FALSE(connector.isConnected(SourceKind::intercom));
  bed.credentials->setToken("", SourceKind::slack);
  EXPECT_FALSE(connector.isConnected(SourceKind::slack));
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackEnabled = true; });
  EXPECT_TRUE(connector.isConnected(SourceKind::slack));
  EXPECT_FALSE(connector.isConnected(SourceKind::calendar));
}

TEST_F(SourceConnectorTest, HelpTexts) {
  EXPECT_EQ(connector.credentialHelp(SourceKind::granola).label, "Granola API key");
  EXPECT_EQ(connector.credentialHelp(SourceKind::mail),
            (SourceConnecting::CredentialHelp{"Mail", "Nothing to connect", ""}));
  for (const SourceKind kind : SourceFactory::connectable)
    EXPECT_TRUE(connector.credentialHelp(kind).url.starts_with("https://"));
  EXPECT_FALSE(connector.slackBrowserSignInAvailable());
}

TEST_F(SourceConnectorTest, ServiceHostsMustBeHttpsOrLoopback) {
  SourceContext c = bed.context();
  c.hosts["github.api"] = "http://api.example.com";
  c.hosts["intercom.api"] = "https://api.eu.intercom.io";
  EXPECT_EQ(c.host("github.api", "https://api.github.com"), "https://api.github.com");
  EXPECT_EQ(c.host("intercom.api", "https://api.intercom.io"), "https://api.eu.intercom.io");
  EXPECT_EQ(c.host("slack.api", "https://slack.com/api/"), "https://slack.com/api/");
}

class SourceFactoryTest : public ::testing::Test {
 protected:
  std::vector<std::string> kinds(const AppSettings& settings) {
    std::vector<std::string> out;
    for (const auto& s : factory.providers(settings)) out.emplace_back(enumText(s->kind()));
    return out;
  }
  test::SourceBed bed;
  std::vector<std::string> done;
  SourceFactory factory{bed.context(), testCatalog(&done)};
};

TEST_F(SourceFactoryTest, TheListFollowsSwitchesTokensAndDemoMode) {
  AppSettings settings;
  EXPECT_EQ(kinds(settings), std::vector<std::string>{"calendar"});

  settings.sources.githubEnabled = settings.sources.slackEnabled = true;
  settings.sources.intercomEnabled = true;
  bed.credentials->setToken("g", SourceKind::github);
  bed.credentials->setToken("s", SourceKind::slack);
  LogCapture log;
  EXPECT_EQ(kinds(settings), (std::vector<std::string>{"github", "slack", "calendar"}));
  EXPECT_TRUE(log.contains("intercom is enabled but has no credential; not started"));
  EXPECT_TRUE(settings.sources.intercomEnabled);

  settings.demoMode = true;
  EXPECT_EQ(kinds(settings), std::vector<std::string>{"calendar"});

  ProviderRegistry registry;
  SourceFactory::install(registry,
                         std::make_shared<SourceFactory>(bed.context(), testCatalog(&done)));
  settings.demoMode = false;
  EXPECT_EQ(registry.makeSources(settings).size(), 3u);
}

TEST_F(SourceFactoryTest, MarkDoneGoesToAFreshSourceAndNeverThrows) {
  auto item = [](SourceKind kind, std::string id) {
    return TodayItem(std::move(id), kind, "x", "t", "", std::nullopt, "needs", std::nullopt, Date{},
                     Actor::rule("x"));
  };
  factory.markDone(item(SourceKind::github, "src.github.x"), bed.store);
  factory.markDone(item(SourceKind::mail, "m"), bed.store);
  factory.markDone(item(SourceKind::agent, "a"), bed.store);
  EXPECT_EQ(done, std::vector<std::string>{"src.github.x"});

  SourceFactory failing(bed.context(), testCatalog(&done, true));
  LogCapture log;
  EXPECT_NO_THROW(failing.markDone(item(SourceKind::github, "src.github.x"), bed.store));
  EXPECT_TRUE(log.contains("github markDone failed for x: GitHub PATCH"));
}

}  // namespace
}  // namespace norl
