/*
 * Follows a Slack sign-in from the browser redirect to a stored token and its later renewal.
 * signIn opens an authorize address and waits for a callback with the same state, the code is
 * exchanged for a grant, and SlackTokens saves the grant and renews it near its expiry. The tests
 * share the bed's credentials, so each step sees what the one before has stored. The client id
 * format and the call budget are checked on their own.
 */
#include "sources/slack/SlackOAuth.h"

#include <gtest/gtest.h>

#include <future>

#include "core/secrets/PKCE.h"
#include "core/util/Log.h"
#include "sources/SourceText.h"
#include "sources/slack/SlackBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

TEST(SlackOAuthFormTest, FormBodiesAndClientIds) {
  // The pairs come out sorted by name whatever order they were given in, which lets the tests
  // below compare whole bodies. A space becomes %20 rather than a plus.
  EXPECT_EQ(SlackOAuth::formEncode({{"b", "x y"}, {"a", "1&2"}}), "a=1%262&b=x%20y");
  EXPECT_EQ(SlackOAuth::formEncode({{"redirect_uri", "norl://slack-auth"}, {"n", "é~-._+"}}),
            "n=é~-._%2B&redirect_uri=norl%3A%2F%2Fslack-auth");

  EXPECT_EQ(SlackClient::from(" \t1234.5678 "), SlackClient{"1234.5678"});
  // Spaces and tabs around the id are trimmed, but a trailing newline is not and makes it invalid,
  // as do letters and hyphens.
  for (const char* bad : {"", "  ", "1234-5678", "12a4", "1234.5678\n"})
    EXPECT_EQ(SlackClient::from(bad), std::nullopt) << bad;
}

TEST(SlackRateBudgetTest, OneCallPerIntervalPerLimitedMethod) {
  ManualMonotonicClock clock(0);
  SlackRateBudget budget(61, clock);
  EXPECT_TRUE(budget.take("conversations.history"));
  EXPECT_TRUE(budget.take("conversations.replies"));  // its own window
  for (size_t i = 0; i < SlackRateBudget::kUserLookups; ++i) EXPECT_TRUE(budget.take("users.info"));
  EXPECT_FALSE(budget.take("users.info"));  // a counted allowance, not one call
  EXPECT_TRUE(budget.take("auth.test"));
  EXPECT_TRUE(budget.take("auth.test"));
  // With an interval of 61 s, the call made at 0 still blocks at 30 and at 60 and is let through
  // at 61. Had a refusal restarted the window, the call at 61 would be refused too.
  clock.advance(30);
  EXPECT_FALSE(budget.take("conversations.history"));  // a refusal does not move the window
  clock.advance(30);
  EXPECT_FALSE(budget.take("conversations.history"));
  clock.advance(1);
  EXPECT_TRUE(budget.take("conversations.history"));
  EXPECT_FALSE(budget.take("conversations.history"));
  EXPECT_TRUE(budget.take("users.info"));  // the calls of a minute ago have left the window
}

class SlackOAuthTest : public ::testing::Test {
 protected:
  test::SlackBed bed;
  SourceContext context = bed.slackContext();

  // An absent refresh token or expiry is skipped, not erased, so a value stored earlier in the
  // same test stays until it is deleted by hand. The expiry is kept as a point in time, in decimal
  // seconds, not as a duration.
  void storeCredential(const std::string& token, std::optional<std::string> refresh,
                       std::optional<double> expiresAfter) {
    bed.credentials->setToken(token, SourceKind::slack);
    if (refresh) bed.credentials->setSecret(*refresh, "source.slack.refresh");
    if (expiresAfter)
      bed.credentials->setSecret(SourceText::decimal(toSeconds(bed.at(*expiresAfter))),
                                 "source.slack.expiry");
  }
  // Builds a new object each time, so whatever carries over between calls has gone through the
  // credentials.
  SlackTokens tokens(std::optional<std::string> clientId = "1.2") {
    return SlackTokens(context, [clientId] { return clientId; });
  }
};

TEST_F(SlackOAuthTest, TokenAnswersBecomeGrants) {
  // The answer holds a bot token at the top and the user's under authed_user; the grant must take
  // the user's, with its own refresh token and lifetime.
  bed.service.script(Answer::json(R"({"ok":true,"access_token":"xoxb","token_type":"bot",
      "authed_user":{"id":"U1","access_token":"xoxp","refresh_token":"r1","expires_in":43200,
                     "scope":"im:read"},
      "team":{"id":"T1","name":"Acme"}})"));
  const auto grant = SlackOAuth::exchange("c", "v", "1.2", context);
  EXPECT_EQ(grant, (SlackGrant{"xoxp", "r1", 43200.0, "U1", "T1", "Acme", "im:read"}));
  const auto request = bed.service.requests()[0];
  EXPECT_EQ(request.path, "/api/oauth.v2.access");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body,
            "client_id=1.2&code=c&code_verifier=v&redirect_uri=norl%3A%2F%2Fslack-auth");

  // A renewal puts the user token at the top level and names no user or team, so those fields stay
  // absent in the grant.
  bed.service.script(Answer::json(
      R"({"ok":true,"access_token":"new","refresh_token":"r2","expires_in":60,"token_type":"user"})"));
  EXPECT_EQ(
      SlackOAuth::refresh("r1", "1.2", context),
      (SlackGrant{"new", "r2", 60.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bed.service.requests()[1].body,
            "client_id=1.2&grant_type=refresh_token&refresh_token=r1");

  // A lone bot token is an error although Slack said ok, because the source needs a user token.
  // Only invalid_grant among these asks for a new sign-in; other codes are passed on in the
  // message.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"ok":true,"access_token":"xoxb","token_type":"bot"})",
       "Slack did not return a user token"},
      {R"({"ok":false})", "Slack sign-in failed (unknown_error)"},
      {R"({"ok":false,"error":"bad_client_id"})", "Slack sign-in failed (bad_client_id)"},
      {R"({"ok":false,"error":"invalid_grant"})",
       "Needs sign-in: Slack sign-in expired or was revoked (invalid_grant). Connect Slack again."},
  };
  for (const auto& [body, message] : failures) {
    bed.service.script(Answer::json(body));
    try {
      (void)SlackOAuth::refresh("r", "1.2", context);
      ADD_FAILURE() << body;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST_F(SlackOAuthTest, TokensAreRenewedWithinFiveMinutesOfExpiry) {
  // At 301 s left the token is used as it is, without a request; at 300 s the renewal starts, so
  // the five-minute limit itself counts as due.
  storeCredential("old", "r1", 301);
  EXPECT_EQ(tokens().validToken(), "old");
  EXPECT_TRUE(bed.service.requests().empty());

  storeCredential("old", "r1", 300);
  bed.service.script(Answer::json(R"({"ok":true,"access_token":"new","expires_in":100})"));
  LogCapture log;
  EXPECT_EQ(tokens().validToken(), "new");
  EXPECT_TRUE(log.contains("slack token renewed"));
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "new");
  // The new grant had no refresh token: the spent one is gone, the expiry replaced.
  EXPECT_EQ(bed.credentials->secret("source.slack.refresh"), std::nullopt);
  EXPECT_EQ(SourceText::readDecimal(bed.credentials->secret("source.slack.expiry")),
            toSeconds(bed.at(100)));

  // A refresh token without an expiry renews every time; without a client id it cannot.
  bed.credentials->deleteSecret("source.slack.expiry");
  bed.credentials->setSecret("r2", "source.slack.refresh");
  // The missing client id is reported before any request is made, with a message that tells the
  // user the way out.
  try {
    (void)tokens(std::nullopt).validToken();
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(),
              "This copy of Norl cannot renew the Slack sign-in. Connect Slack again.");
  }
  bed.service.script(Answer::json(R"({"ok":false,"error":"invalid_refresh_token"})"));
  EXPECT_THROW((void)tokens().validToken(), ProviderError);
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "new");  // a failed renewal changes nothing
  EXPECT_EQ(bed.credentials->secret("source.slack.refresh"), "r2");

  bed.credentials->deleteToken(SourceKind::slack);
  try {
    (void)tokens().validToken();
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("No Slack token in the Keychain"));
  }
  // The refresh token "r2" is still stored from above and would trigger a renewal, so it has to be
  // deleted. A token with neither refresh token nor expiry is returned unchecked.
  storeCredential("plain", std::nullopt, std::nullopt);
  bed.credentials->deleteSecret("source.slack.refresh");
  EXPECT_EQ(tokens().validToken(), "plain");
}

// Records the order of writes, to show a crash part-way never pairs a new token with a spent
// refresh token.
class OrderedCredentials final : public SourceCredentials {
 public:
  // Holds the name of each secret as it is written, with a leading minus for a deletion. Reads
  // return nothing, so the order cannot depend on earlier contents.
  std::vector<std::string> writes;
  std::optional<std::string> token(SourceKind) override { return std::nullopt; }
  void setToken(const std::string&, SourceKind) override { writes.push_back("token"); }
  void deleteToken(SourceKind) override { writes.push_back("-token"); }
  std::optional<std::string> secret(const std::string&) override { return std::nullopt; }
  void setSecret(const std::string&, const std::string& name) override { writes.push_back(name); }
  void deleteSecret(const std::string& name) override { writes.push_back("-" + name); }
};

TEST_F(SlackOAuthTest, AGrantIsSavedRefreshFirstExpiryLast) {
  OrderedCredentials credentials;
  // If the process stops after the first write, the old token sits beside the new refresh token
  // and can still be renewed. Token first would leave a new token with a refresh token that is
  // already used up.
  SlackTokens::save({"t", "r", 60.0, {}, {}, {}, {}}, credentials, bed.at(0));
  // An empty refresh token counts as none, so the stored one is deleted in the same first place,
  // before the token is written.
  SlackTokens::save({"t", "", std::nullopt, {}, {}, {}, {}}, credentials, bed.at(0));
  EXPECT_EQ(credentials.writes,
            (std::vector<std::string>{"source.slack.refresh", "token", "source.slack.expiry",
                                      "-source.slack.refresh", "token", "-source.slack.expiry"}));
}

TEST_F(SlackOAuthTest, TheBrowserSignInExchangesTheRedirectsCode) {
  SlackAuthCallbacks callbacks("slack-auth", bed.clock, bed.monotonic);
  bed.service.script(
      Answer::json(R"({"ok":true,"authed_user":{"id":"U1","access_token":"xoxp"}})"));
  std::string opened;
  // The redirect is delivered from inside the open callback, before signIn has begun to wait. It
  // works only if the state is registered before the address is opened and an early answer is
  // kept.
  auto grant = std::async(std::launch::async, [&] {
    return SlackOAuth::signIn("1.2", context, callbacks, 1800, [&](const std::string& url) {
      opened = url;
      const auto state = SlackAuthCallbacks::queryItems(url).at("state");
      callbacks.deliver("norl://slack-auth?code=c1&state=" + state);
    });
  });
  // Waiting for the result also makes it sound to read the opened address, which the other thread
  // wrote.
  EXPECT_EQ(grant.get().accessToken, "xoxp");
  const auto items = SlackAuthCallbacks::queryItems(opened);
  EXPECT_TRUE(opened.starts_with(bed.service.url("/oauth/v2/authorize?client_id=1.2&user_scope=")));
  EXPECT_EQ(items.at("user_scope"),
            "im:read,im:history,mpim:read,mpim:history,channels:read,channels:history,"
            "groups:read,groups:history,users:read,search:read");
  EXPECT_EQ(items.at("redirect_uri"), "norl://slack-auth");
  EXPECT_EQ(items.at("code_challenge_method"), "S256");
  // Recomputes the challenge from the verifier in the exchange request, proving that both belong
  // to the same sign-in. The 14 is the length of "code_verifier=", and the value ends at the next
  // ampersand.
  EXPECT_EQ(items.at("code_challenge"), PKCE::challengeFor([&] {
              const auto body = bed.service.requests()[0].body;
              const auto at = body.find("code_verifier=") + 14;
              return body.substr(at, body.find('&', at) - at);
            }()));
  // The answered sign-in is no longer pending: a replay of its redirect finds nothing.
  LogCapture log;
  callbacks.deliver("norl://slack-auth?code=c1&state=" + items.at("state"));
  EXPECT_TRUE(log.contains("no matching pending sign-in"));
}

TEST_F(SlackOAuthTest, RefusalsAndForeignAnswersFailTheSignIn) {
  struct Row {
    std::string query;  // "{state}" stands for the sign-in's state
    std::string message;
  };
  const std::vector<Row> rows = {
      {"error=access_denied&state={state}", "Slack sign-in was cancelled"},
      {"error=invalid_scope&state={state}", "Slack sign-in failed (invalid_scope)"},
      {"code=&state={state}", "Slack did not return a sign-in code"},
      {"code=c&state=older", "The answer from Slack did not match. Try again."},
  };
  for (const auto& row : rows) {
    SlackAuthCallbacks callbacks("slack-auth", bed.clock, bed.monotonic);
    // The state "older" is known but belongs to another sign-in. The last row answers with it and
    // must fail as a mismatch, instead of exchanging a code for the wrong verifier.
    callbacks.remember("older", "v0", bed.clock.now());
    try {
      (void)SlackOAuth::signIn("1.2", context, callbacks, 1800, [&](const std::string& url) {
        std::string query = row.query;
        // Puts the real state, known only once the address is opened, in place of the seven
        // characters of the marker. The last row has no marker and is sent unchanged.
        if (const auto at = query.find("{state}"); at != std::string::npos)
          query.replace(at, 7, SlackAuthCallbacks::queryItems(url).at("state"));
        callbacks.deliver("norl://slack-auth?" + query);
      });
      ADD_FAILURE() << row.query;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
  // All four rows fail on the redirect alone, so no code was ever sent for exchange.
  EXPECT_TRUE(bed.service.requests().empty());
}

}  // namespace
}  // namespace norl
