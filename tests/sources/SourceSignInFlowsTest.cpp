/*
 * Runs the connector's Slack, GitHub and Granola sign-ins from the consent page or device code to
 * the stored token, with one FakeHttpService standing for all the hosts. Answers are set up per
 * path before a flow starts, and the consent helper delivers the browser's callback from inside
 * the open call, so no one has to act. Each test then reads the credentials, settings or requests
 * left behind, including after a refused or cancelled sign-in, which must not store a token.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/sync/ProviderError.h"
#include "sources/SourceConnector.h"
#include "sources/SourceState.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;
using Request = FakeHttpService::Request;

// Gives each test its own store, service, callback receivers and connector, so scripted answers
// and saved tokens do not carry over from one test to the next.
class SourceSignInFlowsTest : public ::testing::Test {
 protected:
  // The path prefixes keep the providers apart on one service: Slack calls arrive as
  // /api/oauth.v2.access and Granola's authorization as /auth/oauth2/token. GitHub's web and API
  // hosts share the root and differ by path alone, /login/... against /user.
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["slack.api"] = service.url("/api");
    c.hosts["slack.web"] = service.url();
    c.hosts["github.web"] = service.url();
    c.hosts["github.api"] = service.url();
    c.hosts["granola.auth"] = service.url("/auth");
    c.hosts["granola.mcp"] = service.url();
    return c;
  }
  // Opens the consent page by answering it at once, as the browser and the owner would.
  SourceConnecting::OpenURL consent(SlackAuthCallbacks& callbacks, const std::string& scheme) {
    // The state is taken from the address the connector opened and sent back unchanged, since the
    // callback is matched to its sign-in by it. A missing state makes at() throw. The callback
    // arrives before this function returns, so the flow must already be able to receive it. The
    // receiver is captured by reference and must outlive the returned function.
    return [&callbacks, scheme](const std::string& url) {
      const auto state = SlackAuthCallbacks::queryItems(url).at("state");
      callbacks.deliver("norl://" + scheme + "?code=c1&state=" + state);
    };
  }

  // The order of these members matters. The callback receivers use the bed's clocks, and the
  // connector's initializer calls context(), which reads both bed and service. Members are built
  // in the order they are declared, so the connector has to stay last; it is also destroyed first,
  // while everything it refers to still exists.
  test::SourceBed bed;
  FakeHttpService service;
  SlackAuthCallbacks slackCallbacks{"slack-auth", bed.clock, bed.monotonic};
  SlackAuthCallbacks granolaCallbacks{"granola-auth", bed.clock, bed.monotonic};
  SourceConnector connector{bed.store, context(), SourceCatalog::builtIn(), slackCallbacks};

  void SetUp() override {
    // The client id is a function, so a test can withdraw it later without building a new
    // connector.
    connector.slackClientId = [] { return std::optional<std::string>("1.2"); };
    connector.granolaCallbacks = &granolaCallbacks;
  }
};

// This grant already names the user and the team, so the connector makes no auth.test call. The
// refresh token is saved as a secret of its own beside the access token.
TEST_F(SourceSignInFlowsTest, SlackInTheBrowserConnectsWithTheGrantsIdentity) {
  const std::string scopes =
      "im:read,im:history,mpim:read,channels:read,groups:read,users:read,search:read";
  service.script("/api/oauth.v2.access",
                 Answer::json(R"({"ok":true,"authed_user":{"id":"U1","access_token":"xoxp-1",
                   "refresh_token":"r","expires_in":100,"scope":")" +
                              scopes + R"("},
                   "team":{"id":"T1","name":"Acme"}})"));
  // Seeded so that the check below can tell that connecting clears a value left from before.
  bed.store.setValue("search.messages", "slack.mentionMethod");
  EXPECT_EQ(connector.connectSlackInBrowser(consent(slackCallbacks, "slack-auth")),
            "Connected to Acme");
  EXPECT_EQ(service.requests("/api/auth.test").size(), 0u);
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "xoxp-1");
  EXPECT_EQ(bed.credentials->secret("source.slack.refresh"), "r");
  const auto s = bed.store.settings().sources;
  EXPECT_TRUE(s.slackEnabled);
  EXPECT_EQ(s.slackUserId, "U1");
  EXPECT_EQ(bed.store.value("slack.mentionMethod"), std::nullopt);

  // A grant without a required scope stores nothing.
  service.script(
      "/api/oauth.v2.access",
      Answer::json(
          R"({"ok":true,"authed_user":{"id":"U2","access_token":"xoxp-2","scope":"im:read"},"team":{"id":"T1"}})"));
  try {
    connector.connectSlackInBrowser(consent(slackCallbacks, "slack-auth"));
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(),
                 "Slack did not grant everything Norl needs to read your messages. Try again and "
                 "allow all of it.");
  }
  // The token of the first sign-in is still there: the refused grant neither replaces nor deletes
  // it.
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "xoxp-1");

  // Without a client id the sign-in must fail before the browser is opened, which the flag
  // records.
  connector.slackClientId = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(connector.slackBrowserSignInAvailable());
  bool opened = false;
  EXPECT_THROW(connector.connectSlackInBrowser([&](const std::string&) { opened = true; }),
               ProviderError);
  EXPECT_FALSE(opened);
}

// No connect call is waiting here. The callback is matched to the remembered state s1, the code is
// exchanged, and the outcome is reported through onLateSlackConnect. This grant names neither user
// nor team, so auth.test supplies them. It also lists no scopes, and that alone does not refuse
// it.
TEST_F(SourceSignInFlowsTest, ALateSlackConsentStillConnects) {
  service.script("/api/oauth.v2.access",
                 Answer::json(R"({"ok":true,"authed_user":{"access_token":"xoxp-late"}})"));
  service.script("/api/auth.test",
                 Answer::json(R"({"ok":true,"user_id":"U9","team":"Acme","team_id":"T9"})"));
  // The report may come after deliver has returned, so the test blocks on the future before it
  // reads the stores. A promise takes one value, so a second report would throw.
  std::promise<std::string> told;
  connector.onLateSlackConnect = [&](const SourceConnector::LateResult& result) {
    told.set_value(std::holds_alternative<std::string>(result) ? std::get<std::string>(result)
                                                               : "failed");
  };
  slackCallbacks.remember("s1", "verifier-1", bed.clock.now());
  EXPECT_TRUE(slackCallbacks.deliver("norl://slack-auth?code=late&state=s1"));
  EXPECT_EQ(told.get_future().get(), "Connected to Acme");
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "xoxp-late");
  EXPECT_EQ(bed.store.settings().sources.slackTeamId, "T9");
  // The exchange must carry the verifier remembered with s1; a newly made one would not belong to
  // the code being redeemed.
  EXPECT_NE(service.requests("/api/oauth.v2.access")[0].body.find("code_verifier=verifier-1"),
            std::string::npos);
}

// Answers scripted for the same path are used in order: the first poll is told to wait, the second
// gets the token. The connector waits before each poll, hence two sleeps. The device answer gives
// no interval, so each lasts the default 5 seconds.
TEST_F(SourceSignInFlowsTest, GitHubWithTheDeviceFlow) {
  service.script(
      "/login/device/code",
      Answer::json(
          R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device"})"));
  service.script("/login/oauth/access_token", Answer::json(R"({"error":"authorization_pending"})"));
  service.script("/login/oauth/access_token",
                 Answer::json(R"({"access_token":"gho_1","scope":"notifications"})"));
  service.script("/user", Answer::json(R"({"login":"octo"})"));
  std::vector<std::string> events;
  connector.deviceFlowSleep = [&](double s, std::stop_token) {
    events.push_back("sleep " + std::to_string(int(s)));
  };
  EXPECT_EQ(connector.connectGitHub([&](const std::string& code, const std::string& url) {
    events.push_back("show " + code + " " + url);
  }),
            "Connected as octo");
  EXPECT_EQ(events, (std::vector<std::string>{"show ABCD-1234 https://github.com/login/device",
                                              "sleep 5", "sleep 5"}));
  EXPECT_EQ(bed.credentials->token(SourceKind::github), "gho_1");

  service.script(
      "/login/device/code",
      Answer::json(R"({"device_code":"dc","user_code":"X","verification_uri":"https://g/x"})"));
  // Removes the token from the first half, so that the last check proves the cancelled sign-in
  // stored none.
  bed.credentials->deleteToken(SourceKind::github);
  // Throwing from the wait ends the flow before its first poll.
  connector.deviceFlowSleep = [](double, std::stop_token) { throw Cancelled(); };
  EXPECT_THROW(connector.connectGitHub([](const std::string&, const std::string&) {}), Cancelled);
  EXPECT_EQ(bed.credentials->token(SourceKind::github), std::nullopt);
}

// The connector's own wait between polls hears the stop: a cancelled sign-in sleeps no further.
TEST_F(SourceSignInFlowsTest, ACancelledDeviceSignInStopsWaiting) {
  service.script(
      "/login/device/code",
      Answer::json(R"({"device_code":"dc","user_code":"X","verification_uri":"https://g/x"})"));
  std::stop_source stop;
  // The stop comes while the code is being shown, after the device code was fetched and before the
  // first wait. The sleep hook is left alone here, so a wait would appear in the bed's clock, and
  // a poll among the service's requests.
  EXPECT_THROW(
      connector.connectGitHub([&](const std::string&, const std::string&) { stop.request_stop(); },
                              stop.get_token()),
      Cancelled);
  EXPECT_TRUE(bed.monotonic.sleeps().empty());
  EXPECT_TRUE(service.requests("/login/oauth/access_token").empty());
}

// The new token is tried against /mcp before anything is saved. Routes are used instead of
// scripted answers because they serve any number of requests, and the flow runs twice.
TEST_F(SourceSignInFlowsTest, GranolaInTheBrowserIsTestedBeforeItIsStored) {
  bed.store.setValue("1714000000.0", "granola.highWater");
  bed.credentials->setSecret("old-refresh", "source.granola.refresh");
  service.route("/auth/oauth2/register",
                [](const Request&) { return Answer::json(R"({"client_id":"c-1"})"); });
  service.route("/auth/oauth2/token", [](const Request&) {
    return Answer::json(R"({"access_token":"at","expires_in":60})");
  });
  bool works = false;
  // The flag is captured by reference, so changing it later turns the same route from refusing to
  // working.
  service.route("/mcp", [&](const Request& r) {
    const auto body = nlohmann::json::parse(r.body);
    if (!works) return Answer::withStatus(401);
    // A JSON-RPC message without an id is a notification and gets no result, just an
    // acknowledgement. One with an id must get the same id back, or the caller could not match the
    // answer to its request.
    if (!body.contains("id")) return Answer::withStatus(202);
    return Answer::json(nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", body["id"]},
        {"result",
         {{"content", {{{"type", "text"}, {"text", R"(connected_user_email="me@x.com")"}}}}}}}
                            .dump());
  });
  EXPECT_THROW(connector.connectGranolaInBrowser(consent(granolaCallbacks, "granola-auth")),
               ProviderError);
  EXPECT_EQ(bed.credentials->token(SourceKind::granola), std::nullopt);
  EXPECT_FALSE(bed.store.settings().sources.granolaEnabled);

  works = true;
  EXPECT_EQ(connector.connectGranolaInBrowser(consent(granolaCallbacks, "granola-auth")),
            "Connected as me@x.com");
  EXPECT_EQ(bed.credentials->token(SourceKind::granola), "at");
  EXPECT_EQ(bed.credentials->secret("source.granola.client"), "c-1");
  // The token answer brings no refresh token, so the earlier one is kept instead of being erased.
  EXPECT_EQ(bed.credentials->secret("source.granola.refresh"), "old-refresh");
  // Expiry is saved as an absolute time: the bed's clock at 1714557600 plus the 60 seconds of
  // expires_in.
  EXPECT_EQ(bed.credentials->secret("source.granola.expiry"), "1714557660.0");
  EXPECT_TRUE(bed.store.settings().sources.granolaEnabled);
  // The old high-water mark is dropped once the new sign-in succeeds.
  EXPECT_EQ(bed.store.value("granola.highWater"), std::nullopt);
}

}  // namespace
}  // namespace norl
