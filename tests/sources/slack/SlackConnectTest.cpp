/*
 * Connects a pasted Slack token through SourceConnector and checks the settings, credentials and
 * stored values afterwards. A good token must clear what belonged to the former credential, and a
 * refused one must leave the working token in place.
 */
#include <gtest/gtest.h>

#include "sources/SourceConnector.h"
#include "sources/SourceState.h"
#include "sources/slack/SlackBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

TEST(SlackConnectTest, APastedTokenIsCheckedAndReplacesWhatTheOldCredentialLearnt) {
  test::SlackBed bed;
  SourceConnector connector(bed.store, bed.slackContext());
  // These values describe what the former token could do, so they would mislead the source under a
  // new one. The cached user name set below does not depend on the token and must survive.
  for (const char* key : {"slack.mentionMethod", "slack.repliesBlocked.C", "slack.repliesBlocked.G",
                          "slack.repliesBlocked.D", "sources.needsSignIn.slack"})
    bed.store.setValue("old", key);
  bed.store.setValue("1", "slack.user.U2");
  // A pasted token has no refresh token or expiry. If these stayed, a later renewal could replace
  // the pasted token with one from the old sign-in.
  bed.credentials->setSecret("r", "source.slack.refresh");
  bed.credentials->setSecret("1", "source.slack.expiry");

  bed.service.script(Answer::json(R"({"ok":true,"user_id":"U1","team":"Acme","team_id":"T1"})"));
  // The space and newline picked up in pasting are trimmed before the token is saved. With no user
  // name in the answer, the message falls back to the user id.
  EXPECT_EQ(connector.connect(SourceKind::slack, " xoxp-1\n"), "Connected as U1 in Acme");
  const auto s = bed.store.settings().sources;
  EXPECT_TRUE(s.slackEnabled);
  EXPECT_EQ(s.slackUserId, "U1");
  EXPECT_EQ(s.slackTeamId, "T1");
  EXPECT_EQ(s.slackTeamName, "Acme");
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "xoxp-1");
  EXPECT_EQ(bed.credentials->secret("source.slack.refresh"), std::nullopt);
  EXPECT_EQ(bed.credentials->secret("source.slack.expiry"), std::nullopt);
  EXPECT_EQ(bed.store.value("slack.mentionMethod"), std::nullopt);
  EXPECT_EQ(bed.store.value("slack.repliesBlocked.D"), std::nullopt);
  EXPECT_FALSE(SourceState::needsSignIn(SourceKind::slack, bed.store));
  EXPECT_EQ(bed.store.value("slack.user.U2"), "1");

  const auto refused = [&](const std::string& body) {
    bed.service.script(Answer::json(body));
    try {
      connector.connect(SourceKind::slack, "xoxp-2");
    } catch (const ProviderError& e) {
      return std::string(e.what());
    }
    return std::string("connected");
  };
  EXPECT_EQ(refused(R"({"ok":false,"error":"invalid_auth"})"),
            "Needs sign-in: Slack did not accept this Slack user token. Check it and try again.");
  EXPECT_EQ(
      refused(R"({"ok":false,"error":"team_disabled"})"),
      "Slack did not accept this token (team_disabled). Check the app's scopes and try again.");
  // Both refusals came before anything was written, so the first token still stands.
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), "xoxp-1");
}

}  // namespace
}  // namespace norl
