#include "sources/SlackAuthCallbacks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceSession.h"

namespace norl {
namespace {

class SlackAuthCallbacksTest : public ::testing::Test {
 protected:
  FixedClock clock{dateFromSeconds(1714557600)};
  ManualMonotonicClock timer;
  SlackAuthCallbacks slack{"slack-auth", clock, timer};
  SlackAuthCallbacks granola{"granola-auth", clock, timer};
};

TEST_F(SlackAuthCallbacksTest, OnlyItsOwnSchemeAndHostAreTaken) {
  EXPECT_FALSE(slack.deliver("NORL://slack-auth?code=1"));
  EXPECT_FALSE(slack.deliver("norl://SLACK-AUTH?code=1"));
  EXPECT_FALSE(slack.deliver("https://slack-auth?code=1"));
  EXPECT_FALSE(slack.deliver("norl:slack-auth"));
  EXPECT_FALSE(slack.deliver("norl://granola-auth?code=1"));
  EXPECT_TRUE(granola.deliver("norl://granola-auth?code=1"));
  EXPECT_TRUE(slack.deliver("norl://slack-auth"));  // taken, and ignored
}

TEST_F(SlackAuthCallbacksTest, QueryItemsLaterNameWinsMissingValueIsEmpty) {
  const auto items = SlackAuthCallbacks::queryItems("norl://slack-auth?a=1&b&a=2&c=x%20y#frag");
  EXPECT_EQ(items, (QueryMap{{"a", "2"}, {"b", ""}, {"c", "x y"}}));
}

TEST_F(SlackAuthCallbacksTest, ARedirectWithTheStateReachesTheWaitEvenBeforeItWaits) {
  auto wait = slack.begin("s1");
  EXPECT_TRUE(slack.deliver("norl://slack-auth?code=c1&state=s1"));
  EXPECT_EQ(wait->value(1800), (QueryMap{{"code", "c1"}, {"state", "s1"}}));
}

TEST_F(SlackAuthCallbacksTest, UnknownStatesNeverReachOrEndTheSignIn) {
  LogCapture log;
  auto wait = slack.begin("s1");
  slack.remember("s1", "v1", clock.now());
  // A page opening norl:// links cannot answer or cancel the owner's sign-in.
  EXPECT_TRUE(slack.deliver("norl://slack-auth?error=access_denied&state=forged"));
  EXPECT_TRUE(slack.deliver("norl://slack-auth?error=access_denied"));
  EXPECT_TRUE(log.contains("unknown state"));
  EXPECT_TRUE(slack.deliver("norl://slack-auth?code=good&state=s1"));
  EXPECT_EQ(wait->value(1800).at("code"), "good");
}

TEST_F(SlackAuthCallbacksTest, AnOlderSignInsStateStillReachesTheWaitToBeRefused) {
  slack.remember("old", "v0", clock.now());
  auto wait = slack.begin("new");
  slack.remember("new", "v1", clock.now());
  slack.deliver("norl://slack-auth?code=c&state=old");
  EXPECT_EQ(wait->value(1800).at("state"), "old");
}

TEST_F(SlackAuthCallbacksTest, ANewerBeginCancelsTheOlderWait) {
  auto first = slack.begin("s1");
  auto second = slack.begin("s2");
  EXPECT_THROW(first->value(1800), Cancelled);
  slack.deliver("norl://slack-auth?code=c&state=s2");
  EXPECT_EQ(second->value(1800).at("code"), "c");
}

TEST_F(SlackAuthCallbacksTest, TimeOutNamesTheWholeMinutes) {
  LogCapture log;
  for (const auto& [timeout, minutes] : {std::pair{1800.0, 30}, std::pair{90.0, 1}}) {
    auto wait = slack.begin("s");
    try {
      wait->value(timeout);
      FAIL();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e, ProviderError::failed("Slack sign-in timed out after " +
                                         std::to_string(minutes) + " minutes"));
    }
  }
  EXPECT_TRUE(log.contains("slack sign-in timed out"));
}

TEST_F(SlackAuthCallbacksTest, StoppingTheWaitingCallerCancels) {
  SlackAuthCallbacks real("slack-auth", clock);  // real timer: only the stop can end this wait
  auto wait = real.begin("s");
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return wait->value(1800, stop.get_token()); });
  stop.request_stop();
  EXPECT_THROW(waited.get(), Cancelled);
}

TEST_F(SlackAuthCallbacksTest, ALateConsentIsFinishedWhileItsVerifierIsRemembered) {
  std::promise<std::pair<std::string, std::string>> late;
  slack.lateCompletion = [&](const std::string& code, const std::string& verifier) {
    late.set_value({code, verifier});
  };
  LogCapture log;
  slack.remember("s1", "verifier-1", clock.now());
  clock.advance(40 * 60);
  EXPECT_TRUE(slack.deliver("norl://slack-auth?code=c1&state=s1"));
  EXPECT_EQ(late.get_future().get(), (std::pair<std::string, std::string>("c1", "verifier-1")));
  EXPECT_TRUE(log.contains("slack-auth answered after the wait ended; finishing it"));

  // Taken once only; a second delivery of the same link is ignored.
  log.clear();
  slack.deliver("norl://slack-auth?code=c1&state=s1");
  EXPECT_TRUE(log.contains("no matching pending sign-in; ignored"));
}

TEST_F(SlackAuthCallbacksTest, StaleOrCodelessConsentsAreIgnored) {
  int calls = 0;
  slack.lateCompletion = [&](const std::string&, const std::string&) { ++calls; };
  slack.remember("s1", "v", clock.now());
  slack.deliver("norl://slack-auth?state=s1");
  slack.deliver("norl://slack-auth?state=s1&code=");
  EXPECT_EQ(slack.takePending("s1", clock.now()), "v");  // the entry stayed

  slack.remember("s2", "v", clock.now());
  clock.advance(25 * 3600);
  slack.deliver("norl://slack-auth?state=s2&code=c");
  EXPECT_EQ(slack.takePending("s2", clock.now()), std::nullopt);  // removed, too old
  EXPECT_EQ(calls, 0);

  // remember() prunes entries a day old.
  slack.remember("old", "v", dateFromSeconds(0));
  slack.remember("fresh", "v", clock.now());
  EXPECT_EQ(slack.takePending("old", dateFromSeconds(1)), std::nullopt);
}

}  // namespace
}  // namespace norl
