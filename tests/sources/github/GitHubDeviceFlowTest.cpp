/*
 * Runs GitHub's device sign-in against a fake web service: ask for a code, then poll for a token
 * until the answer is final or the code's life is over. The sleep is passed in as a function, so
 * the tests record the waits instead of sitting through them and can stop the sign-in from inside
 * one. Failures arrive as ProviderError with a text meant for the owner, while a stopped sign-in
 * ends with Cancelled. The order matters throughout: a wait comes before each poll, the first
 * included.
 */
#include "sources/github/GitHubDeviceFlow.h"

#include <gtest/gtest.h>

#include "core/sync/ProviderError.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

class GitHubDeviceFlowTest : public ::testing::Test {
 protected:
  SourceContext context() {
    SourceContext c = bed.context();
    // Points the flow's web host at the fake service, so the real paths are requested from it.
    c.hosts["github.web"] = service.url();
    return c;
  }
  // Polls with the answers given in turn; returns the token or the failure's text.
  std::string run(std::vector<std::string> answers,
                  GitHubDeviceFlow::Code code = {"dc", "ABCD-1234",
                                                 "https://github.com/login/device", 900, 5}) {
    // Queues the answers on the token path only, in the order the polls will take them.
    for (auto& a : answers) service.script("/login/oauth/access_token", Answer::json(a));
    try {
      // Returns at once and does not move the bed's clock. The code's life is therefore used up by
      // the waits asked for, not by time passing.
      return GitHubDeviceFlow::waitForToken(
          code, "cid", context(), [this](double s, std::stop_token) { sleeps.push_back(s); });
    } catch (const ProviderError& e) {
      return std::string("failed: ") + e.what();
    }
  }
  static std::string pending() { return R"({"error":"authorization_pending"})"; }

  // `sleeps` is not cleared between runs, so a test that compares it in full calls `run` once.
  test::SourceBed bed;
  FakeHttpService service;
  std::vector<double> sleeps;
};

TEST_F(GitHubDeviceFlowTest, TheCodeKeepsAtLeastFiveSecondsBetweenPolls) {
  // Leaves out expires_in and interval, which then fall back to 900 and 5 seconds.
  service.script(Answer::json(
      R"({"device_code":"dc","user_code":"U-1","verification_uri":"https://github.com/login/device"})"));
  EXPECT_EQ(GitHubDeviceFlow::requestCode("cid", context()),
            (GitHubDeviceFlow::Code{"dc", "U-1", "https://github.com/login/device", 900, 5}));
  const auto request = service.requests()[0];
  EXPECT_EQ(request.path, "/login/device/code");
  EXPECT_EQ(request.body, "client_id=cid&scope=notifications");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "Norl");

  // An interval of 1 is raised to 5, while the 8 in the next answer is kept: five is a floor, not
  // a fixed value.
  service.script(Answer::json(
      R"({"device_code":"d","user_code":"u","verification_uri":"https://g/x","expires_in":600,"interval":1})"));
  EXPECT_EQ(GitHubDeviceFlow::requestCode("cid", context()).interval, 5);
  service.script(Answer::json(
      R"({"device_code":"d","user_code":"u","verification_uri":"https://g/x","interval":8})"));
  EXPECT_EQ(GitHubDeviceFlow::requestCode("cid", context()).interval, 8);

  // An error body and a verification address that is not a web link both count as unreadable, so
  // neither reaches the owner as a code.
  for (const auto& bad :
       {Answer::json(R"({"error":"unauthorized_client"})"),
        Answer::json(R"({"device_code":"d","user_code":"u","verification_uri":"nope"})")}) {
    service.script(bad);
    try {
      (void)GitHubDeviceFlow::requestCode("cid", context());
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_STREQ(e.what(), "GitHub sent an answer Norl could not read. Try again.");
    }
  }
  service.script(Answer::withStatus(503));
  EXPECT_THROW((void)GitHubDeviceFlow::requestCode("cid", context()), ProviderError);
}

TEST_F(GitHubDeviceFlowTest, PollingWaitsFirstAndSlowsDownWhenAsked) {
  EXPECT_EQ(run({pending(), R"({"error":"slow_down"})", pending(),
                 R"({"error":"slow_down","interval":30})",
                 R"({"access_token":"gho_1","scope":"repo,notifications"})"}),
            "gho_1");
  // Five polls, five waits. The first slow_down names no interval and adds 5 to the current one (5
  // to 10); the second names 30, which replaces it.
  EXPECT_EQ(sleeps, (std::vector<double>{5, 5, 10, 10, 30}));
  const auto poll = service.requests("/login/oauth/access_token")[0];
  EXPECT_EQ(poll.body,
            "client_id=cid&device_code=dc&grant_type=urn:ietf:params:oauth:grant-type:device_code");
}

TEST_F(GitHubDeviceFlowTest, AnswersThatEndTheSignIn) {
  // A life of 20 seconds with 5 between polls leaves room for four polls, at 5, 10, 15 and 20.
  const GitHubDeviceFlow::Code shortCode{"dc", "u", "https://g/x", 20, 5};
  // Three pending answers still leave the poll at 20, which may bring the token; after a fourth no
  // time is left. On scopes, "repo" is enough, a missing scope field is accepted, and an empty one
  // is refused.
  const std::vector<std::tuple<std::vector<std::string>, std::string>> rows = {
      {{pending(), pending(), pending()}, "pending"},  // the fourth poll (waited 15 + 5) expires
      {{pending(), pending(), pending(), pending()},
       "failed: The GitHub code expired before it was entered. Connect GitHub again."},
      {{R"({"error":"expired_token"})"},
       "failed: The GitHub code expired before it was entered. Connect GitHub again."},
      {{R"({"error":"access_denied"})"}, "failed: GitHub sign-in was cancelled on GitHub."},
      {{R"({"access_token":""})"}, "failed: GitHub refused the sign-in (unknown). Try again."},
      {{R"({"error":"incorrect_client_credentials"})"},
       "failed: GitHub refused the sign-in (incorrect_client_credentials). Try again."},
      {{"<html>"}, "failed: GitHub sent an answer Norl could not read. Try again."},
      {{R"({"access_token":"t","scope":"repo"})"}, "t"},
      {{R"({"access_token":"t"})"}, "t"},
      {{R"({"access_token":"t","scope":"read:org, notifications"})"},
       "failed: GitHub did not grant access to your notifications. Connect GitHub again and "
       "approve it."},
      {{R"({"access_token":"t","scope":""})"},
       "failed: GitHub did not grant access to your notifications. Connect GitHub again and "
       "approve it."},
  };
  for (const auto& [answers, expected] : rows) {
    auto script = answers;
    // "pending" is a marker, not an expected text: the row gets a token as its last answer and
    // should then end in "ok".
    if (expected == "pending") script.push_back(R"({"access_token":"ok"})");
    EXPECT_EQ(run(script, shortCode), expected == "pending" ? "ok" : expected) << answers.front();
  }
  // Only the status differs from a good answer. A token under HTTP 201 is not taken.
  service.script("/login/oauth/access_token", Answer::json(R"({"access_token":"t"})", 201));
  EXPECT_EQ(run({}, shortCode),
            "failed: GitHub did not answer the sign-in (HTTP 201). Try again in a moment.");
  // With no life left the sign-in fails before its first wait or poll.
  EXPECT_EQ(run({}, {"dc", "u", "https://g/x", 0, 5}),
            "failed: The GitHub code expired before it was entered. Connect GitHub again.");
}

TEST_F(GitHubDeviceFlowTest, AnAbandonedSignInSendsNoFurtherPoll) {
  const size_t before = service.requests().size();
  // The sleep itself throws here. Since the wait comes before the first poll, nothing has been
  // sent, and the exception passes through unchanged.
  EXPECT_THROW(GitHubDeviceFlow::waitForToken({"dc", "u", "https://g/x", 900, 5}, "cid", context(),
                                              [](double, std::stop_token) { throw Cancelled(); }),
               Cancelled);
  EXPECT_EQ(service.requests().size(), before);
}

// A slow_down asking for an hour on a code with minutes left: the wait ends with the code's life.
TEST_F(GitHubDeviceFlowTest, NoWaitOutlivesTheCode) {
  EXPECT_EQ(run({R"({"error":"slow_down","interval":3600})", R"({"access_token":"t"})"}), "t");
  // The first wait used 5 of 900 seconds, so the hour asked for is cut to the remaining 895. One
  // last poll still follows, and here it brings the token.
  EXPECT_EQ(sleeps, (std::vector<double>{5, 895}));
}

// The stop reaches the sleep and the request, not only the check between them.
TEST_F(GitHubDeviceFlowTest, TheStopReachesTheWaitAndTheRequest) {
  std::stop_source stop;
  std::optional<std::stop_token> seen;
  EXPECT_THROW(GitHubDeviceFlow::waitForToken(
                   {"dc", "u", "https://g/x", 900, 5}, "cid", context(),
                   [&](double, std::stop_token token) {
                     // Stops during the wait but returns normally, so the flow has to notice the
                     // stop itself before it sends a poll.
                     seen = token;
                     stop.request_stop();
                   },
                   stop.get_token()),
               Cancelled);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->stop_requested());

  // A poll left unanswered ends when the sign-in is stopped, not at its time-out.
  Answer hang;
  hang.hang = true;
  service.script("/login/oauth/access_token", hang);
  std::stop_source cancel;
  // Declared after `cancel`, so it is destroyed, and thereby joined, while the stop source it uses
  // still exists.
  std::jthread stopper;
  EXPECT_THROW(GitHubDeviceFlow::waitForToken(
                   {"dc", "u", "https://g/x", 900, 5}, "cid", context(),
                   [&](double, std::stop_token) {
                     // Started from inside the wait, the thread holds the stop back until the
                     // request has arrived, so the stop hits a poll in progress. Counting from
                     // zero works because the first half of the test sent nothing.
                     stopper = std::jthread([&] {
                       while (service.requests().size() < 1) std::this_thread::yield();
                       cancel.request_stop();
                     });
                   },
                   cancel.get_token()),
               Cancelled);
}

}  // namespace
}  // namespace norl
