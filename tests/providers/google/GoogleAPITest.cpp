/*
 * Checks the Google HTTP client and the quota throttle it charges, mostly against a local fake
 * server that answers from a queue and records each request. A test queues responses, makes a
 * call, then compares the returned body or error with the recorded requests, tokens, waits and log
 * lines. Sleeping is injected, so most waits are recorded instead of slept, and the throttle tests
 * move a fixed clock forward. Tests with several threads use promises to fix the order in which
 * callers start waiting.
 */
#include "providers/google/GoogleAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "providers/google/support/FakeGoogleServer.h"

namespace norl::google {
namespace {

using testing::FakeGoogleServer;
using testing::FakeResponse;

// Hands out "t1", "t2", ... and counts invalidations.
class CountingTokens final : public AccessTokenProviding {
 public:
  // Each call gives a new token, so the number in a request's Authorization header tells how many
  // tokens had been asked for by then.
  std::string accessToken() override { return "t" + std::to_string(++issued); }
  void invalidate() override { ++invalidated; }
  std::atomic<int> issued{0};
  std::atomic<int> invalidated{0};
};

// A client wired to a fake server, without a throttle. The backoff callback captures this and
// writes to backoffs, so a bed has to stay where it was built, and api comes after the members it
// uses.
struct ApiBed {
  FakeGoogleServer server;
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  std::vector<double> backoffs;  // waits before trying a read again; none is slept
  GoogleAPI api{std::make_shared<HttpSession>(), tokens, nullptr, Log::mail,
                [this](double seconds, std::stop_token) { backoffs.push_back(seconds); }};
  std::string url(const std::string& path) const { return server.base() + path; }
};

// Runs f and returns the ProviderError it throws. If f returns normally, the test is marked as
// failed and a placeholder error comes back, so the caller's checks can still run. Exceptions of
// other types pass through.
template <class F>
ProviderError providerErrorOf(F&& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no ProviderError";
  return ProviderError::failed("none");
}

TEST(GoogleAPITest, SendsBearerTokenAcceptAndQueryWithPlusKept) {
  ApiBed bed;
  bed.server.enqueue(200, R"({"ok":true})");
  // The pageToken item has no value and travels as a bare name without an equals sign.
  const std::string body =
      bed.api.data("GET", bed.url("/gmail/v1/users/me/threads?labelIds=INBOX"),
                   {{"q", "from:a+b@x.com has:attachment"}, {"pageToken", std::nullopt}});
  EXPECT_EQ(body, R"({"ok":true})");
  const auto r = bed.server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.rawPath, "/gmail/v1/users/me/threads");
  // The url's own query comes first, items follow in order; "+" travels as %2B.
  EXPECT_EQ(r.query, "labelIds=INBOX&q=from:a%2Bb@x.com%20has:attachment&pageToken");
  // Decoding the query gives back the original text, with the plus intact and the blank restored.
  EXPECT_EQ(r.param("q"), "from:a+b@x.com has:attachment");
  EXPECT_EQ(r.header("authorization"), "Bearer t1");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_FALSE(r.header("content-type"));
}

TEST(GoogleAPITest, QueryOfTheUrlItselfHasItsPlusReplacedToo) {
  // Form decoding reads a bare plus as a blank, so even a plus already in the url is escaped.
  EXPECT_EQ(GoogleAPI::buildURL("http://h/p?q=a+b", {}), "http://h/p?q=a%2Bb");
  EXPECT_EQ(GoogleAPI::buildURL("http://h/p", {}), "http://h/p");
  // Blanks around a header value are the transport's; inside the value they make it unreadable.
  EXPECT_EQ(GoogleAPI::retryAfterSeconds(" 5"), 30);
  EXPECT_EQ(providerErrorOf([] { (void)GoogleAPI::buildURL("not a url", {}); }).message(),
            "Bad URL not a url");
}

TEST(GoogleAPITest, BodyCarriesContentTypeAndEmptyPostSaysLengthZero) {
  ApiBed bed;
  bed.server.enqueue(200, "{}");
  bed.server.enqueue(200, "{}");
  (void)bed.api.data("POST", bed.url("/x"), {}, std::string(R"({"a":1})"), "application/json");
  (void)bed.api.data("POST", bed.url("/y/trash"));
  const auto rs = bed.server.requests();
  EXPECT_EQ(rs[0].body, R"({"a":1})");
  EXPECT_EQ(rs[0].header("content-type"), "application/json");
  // A POST without a body still has to state its length, since the server cannot otherwise tell
  // that nothing follows.
  EXPECT_EQ(rs[1].header("content-length"), "0");
  EXPECT_FALSE(rs[1].header("content-type"));
}

TEST(GoogleAPITest, A401IsRetriedOnceWithAFreshTokenThenNeedsSignIn) {
  ApiBed bed;
  bed.server.enqueue(401, R"({"error":{"message":"expired"}})");
  bed.server.enqueue(200, "done");
  EXPECT_EQ(bed.api.data("GET", bed.url("/a")), "done");
  // The first 401 invalidates the token once, and the second attempt asks for another, so t1 is
  // followed by t2.
  EXPECT_EQ(bed.tokens->invalidated, 1);
  auto rs = bed.server.requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].header("authorization"), "Bearer t1");
  EXPECT_EQ(rs[1].header("authorization"), "Bearer t2");

  // Starts the count again for the second half, where both attempts meet a 401 and the call gives
  // up.
  bed.server.clearRequests();
  bed.server.enqueue(401, "{}");
  bed.server.enqueue(401, R"({"error":{"message":"still bad"}})");
  LogCapture log;
  // The query holds a search text that must not reach the log, which is why the expected line
  // below names only /b.
  const auto e = providerErrorOf([&] { (void)bed.api.data("GET", bed.url("/b?q=secret")); });
  EXPECT_EQ(e.code(), ProviderError::Case::needsSignIn);
  EXPECT_EQ(e.message(), "Google rejected the access token");
  EXPECT_EQ(bed.server.requestCount(), 2u);
  // Exactly one line is logged, for the second 401. The server's own message is shown as private.
  EXPECT_EQ(log.messages("mail"),
            std::vector<std::string>{"Google 401 after refresh on /b: <private>"});
}

// A scope the owner did not grant is a new sign-in that names the service, not a failure of
// every pass.
TEST(GoogleAPITest, AMissingScopeNeedsSignInNamingTheService) {
  ApiBed bed;
  const char* kInsufficient =
      R"({"error":{"code":403,"message":"Request had insufficient authentication scopes.",)"
      R"("errors":[{"message":"Insufficient Permission","domain":"global",)"
      R"("reason":"insufficientPermissions"}],"status":"PERMISSION_DENIED",)"
      R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
      R"("reason":"ACCESS_TOKEN_SCOPE_INSUFFICIENT"}]}})";
  // The same body is sent for both paths, so the service named in the error can only come from the
  // url.
  for (const auto& [path, service] : std::vector<std::pair<std::string, std::string>>{
           {"/gmail/v1/users/me/threads", "Gmail"},
           {"/calendar/v3/calendars/x/events", "Google Calendar"}}) {
    bed.server.enqueue(403, kInsufficient);
    const auto e = providerErrorOf([&] { (void)bed.api.data("GET", bed.url(path)); });
    EXPECT_EQ(e.code(), ProviderError::Case::needsSignIn);
    EXPECT_EQ(e.message(), "Google did not grant access to " + service +
                               ". Sign in again and allow Norl to use it.");
  }
}

TEST(GoogleAPITest, StaticTokenIsRetriedOnceWithTheSameToken) {
  FakeGoogleServer server;
  // This provider has no other token to offer. The 401 is still retried once, and the second
  // rejection ends in needsSignIn.
  GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<StaticAccessToken>("fixed"),
                nullptr, Log::mail);
  server.enqueue(401, "{}");
  server.enqueue(401, "{}");
  EXPECT_EQ(providerErrorOf([&] { (void)api.data("GET", server.base() + "/u"); }).code(),
            ProviderError::Case::needsSignIn);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer fixed");
}

// One row of the status table. An empty retryAfter means the header is not sent at all, which
// differs from sending an unreadable value.
struct RateCase {
  const char* name;
  int status;
  const char* body;
  std::optional<std::string> retryAfter;
  std::optional<double> expectRateLimit;  // none: a GoogleHTTPError
};

class GoogleAPIRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(GoogleAPIRateTest, MapsStatusAndRetryAfter) {
  const RateCase& c = GetParam();
  ApiBed bed;
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
  bed.server.enqueue(c.status, c.body, headers);
  // The two error types are told apart by the catch clauses: a rate limit arrives as ProviderError
  // with its wait, other statuses as GoogleHTTPError with the status kept.
  try {
    (void)bed.api.data("GET", bed.url("/r"));
    FAIL() << "no error";
  } catch (const ProviderError& e) {
    ASSERT_TRUE(c.expectRateLimit) << e.what();
    EXPECT_EQ(e.code(), ProviderError::Case::rateLimited);
    EXPECT_DOUBLE_EQ(e.retryAfter(), *c.expectRateLimit);
  } catch (const GoogleHTTPError& e) {
    EXPECT_FALSE(c.expectRateLimit) << e.what();
    EXPECT_EQ(e.status(), c.status);
  }
}

// A 403 counts as a rate limit only for certain reasons; this one and the next do, while
// "forbidden" stays an HTTP error even when Retry-After is present.
const char* kRateReason = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}],"message":"m"}})";
const char* kUserRateReason =
    R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"message":"m"}})";
const char* kOtherReason = R"({"error":{"errors":[{"reason":"forbidden"}],"message":"m"}})";

// A Retry-After that is a number as a whole is used and held between 0 and 3600 seconds: "1.5"
// stays 1.5, "-20" becomes 0, and "1e999" becomes 3600. A missing header, a date, "5s" or "nan"
// falls back to 30.
INSTANTIATE_TEST_SUITE_P(
    Table, GoogleAPIRateTest,
    ::testing::Values(
        RateCase{"Seconds", 429, "", "120", 120.0}, RateCase{"Fraction", 429, "", "1.5", 1.5},
        RateCase{"Missing", 429, "", std::nullopt, 30.0},
        RateCase{"HttpDate", 429, "", "Wed, 21 Oct 2015 07:28:00 GMT", 30.0},
        RateCase{"TrailingTextUnreadable", 429, "", "5s", 30.0},
        RateCase{"NotANumber", 429, "", "nan", 30.0}, RateCase{"Negative", 429, "", "-20", 0.0},
        RateCase{"HugeClamped", 429, "", "99999999999", 3600.0},
        RateCase{"OverflowClamped", 429, "", "1e999", 3600.0},
        RateCase{"Forbidden403RateReason", 403, kRateReason, "7", 7.0},
        RateCase{"Forbidden403UserRateReason", 403, kUserRateReason, std::nullopt, 30.0},
        RateCase{"Forbidden403OtherReason", 403, kOtherReason, "7", std::nullopt},
        RateCase{"Forbidden403NoReason", 403, "{}", "7", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GoogleAPITest, NotFoundAndGoneAreQuietOthersAreLoggedWithPathOnly) {
  ApiBed bed;
  LogCapture log;
  bed.server.enqueue(404, R"({"error":{"code":404,"message":"Not Found","status":"NOT_FOUND"}})");
  try {
    (void)bed.api.data("GET", bed.url("/m/1"));
    FAIL();
  } catch (const GoogleHTTPError& e) {
    EXPECT_EQ(e, GoogleHTTPError(404, "NOT_FOUND", "Not Found"));
  }
  bed.server.enqueue(410, "{}");
  EXPECT_THROW((void)bed.api.data("GET", bed.url("/m/2")), GoogleHTTPError);
  EXPECT_TRUE(log.messages("mail").empty());

  // A GET is tried again after a 500, so one answer is queued for the first try and one for each
  // retry; the last one becomes the error.
  for (int i = 0; i <= GoogleAPI::kTransientRetries; ++i)
    bed.server.enqueue(500, "<html><body>Server Error</body></html>",
                       {{"Content-Type", "text/html"}});
  try {
    (void)bed.api.data("GET", bed.url("/messages?q=my+secret+words"));
    FAIL();
  } catch (const GoogleHTTPError& e) {
    EXPECT_EQ(e.status(), 500);
    // An HTML page is not Google's error envelope: there is no reason, and the start of the body
    // serves as the message.
    EXPECT_FALSE(e.reason());
    EXPECT_EQ(e.message(), "<html><body>Server Error</body></html>");
    EXPECT_STREQ(e.what(), "Google HTTP 500 : <html><body>Server Error</body></html>");
    // Maps the exception being handled to the provider's own error type. The result is an
    // exception pointer, so it has to be rethrown before its message can be read.
    const auto mapped = providerError(std::current_exception());
    try {
      std::rethrow_exception(mapped);
    } catch (const ProviderError& p) {
      EXPECT_EQ(p.message(), "Google returned 500: <html><body>Server Error</body></html>");
    }
  }
  // The two blanks before the private part surround the reason, which is empty here. Only the
  // newest line is compared.
  EXPECT_EQ(log.messages("mail").back(), "Google GET /messages returned 500:  <private>");
  EXPECT_FALSE(log.contains("secret"));
}

TEST(GoogleAPITest, TransportFailureIsOfflineAndUndecodableJsonFails) {
  // Starting a server and destroying it yields a port that was just released, so the connection
  // attempt below should find nobody listening.
  int closedPort;
  {
    FakeGoogleServer gone;
    closedPort = gone.port();
  }
  GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<StaticAccessToken>("x"), nullptr,
                Log::mail);
  LogCapture log;
  const auto e = providerErrorOf([&] {
    (void)api.data("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/p?q=hidden");
  });
  EXPECT_EQ(e.code(), ProviderError::Case::offline);
  EXPECT_FALSE(e.message().empty());
  // A transport error may quote the url, so the query text is checked to be absent from the log
  // here too.
  EXPECT_FALSE(log.contains("hidden"));

  struct Needs {
    std::string id;
  };
  FakeGoogleServer server;
  // The id is a number while the requested map holds strings, so the body is valid JSON that
  // cannot be decoded into the type.
  server.enqueue(200, R"({"id":5})");
  const auto d = providerErrorOf(
      [&] { (void)api.json<std::map<std::string, std::string>>("GET", server.base() + "/j"); });
  EXPECT_EQ(d.message(), "Unexpected response from Google");
}

struct ApiParseCase {
  const char* name;
  std::string body;
  std::optional<std::string> reason;
  std::string message;
};

TEST(GoogleAPITest, ParseErrorReadsTheEnvelopeOrTheStartOfTheBody) {
  const std::string longAscii(400, 'a');
  // "é" is two bytes: a cut at 300 that splits it leaves invalid UTF-8, so no message.
  const std::string splitUtf8 = std::string(299, 'a') + "\xC3\xA9" + "zz";
  // The reason is the first error item's, or else the status. A body that does not fit the
  // envelope gives no reason, and its first 300 bytes become the message: 400 letters are cut to
  // 300. A numeric message field makes the whole body count as plain text.
  const std::vector<ApiParseCase> cases = {
      {"FirstReason",
       R"({"error":{"errors":[{"reason":"r1"},{"reason":"r2"}],"message":"m","status":"S"}})", "r1",
       "m"},
      {"EmptyErrorsTakeStatus", R"({"error":{"errors":[],"message":"m","status":"S"}})", "S", "m"},
      {"ItemWithoutReasonTakesStatus", R"({"error":{"errors":[{}],"status":"S"}})", "S", ""},
      {"NoErrorMember", R"({"other":1})", std::nullopt, R"({"other":1})"},
      {"Html", "<html>x</html>", std::nullopt, "<html>x</html>"},
      {"LongBodyCut", longAscii, std::nullopt, std::string(300, 'a')},
      {"CutInsideCharacter", splitUtf8, std::nullopt, ""},
      {"WrongTypeIsNotTheEnvelope", R"({"error":{"message":5}})", std::nullopt,
       R"({"error":{"message":5}})"},
  };
  for (const auto& c : cases) {
    const auto [reason, message] = GoogleAPI::parseError(c.body);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// ---- quota throttle

// A clock the throttle's sleeps move forward; each sleep is recorded and may be held by the test.
struct ThrottleBed {
  // The throttle below keeps using this clock and its sleep callback uses the other members, so
  // they are declared before it.
  FixedClock clock{dateFromSeconds(1000)};
  std::mutex mutex;
  std::vector<double> sleeps;
  std::function<void()> onSleep;
  // Allows 3000 units in any 60 seconds. The sleep callback returns at once in real time and moves
  // the clock by the requested wait.
  QuotaThrottle throttle{3000, 60, clock, [this](double s, std::stop_token) {
                           {
                             // The lock covers only the recording. It is released before onSleep,
                             // which may block for long while the test thread reads sleeps under
                             // the same mutex.
                             std::lock_guard lock(mutex);
                             sleeps.push_back(s);
                           }
                           if (onSleep) onSleep();
                           // The clock moves after onSleep returns, so while a test holds a
                           // sleeper, that sleeper's time has not passed yet.
                           clock.advance(s);
                         }};
};

TEST(QuotaThrottleTest, ChargesWithinTheWindowAndWaitsForTheOldestToLeave) {
  ThrottleBed bed;
  bed.throttle.acquire(2000);
  bed.clock.advance(10);
  bed.throttle.acquire(1000);  // exactly the remaining room passes
  EXPECT_EQ(bed.throttle.used(), 3000);
  EXPECT_TRUE(bed.sleeps.empty());
  bed.throttle.acquire(1);  // waits until the 2000 are 60 s old
  // The 2000 were charged at 1000 and the clock stands at 1010, so they leave at 1060, 50 seconds
  // on. The 1000 charged at 1010 stay, and with the new unit give 1001.
  ASSERT_EQ(bed.sleeps, std::vector<double>{50});
  EXPECT_EQ(bed.throttle.used(), 1001);
  // At 1120 the last unit, charged at 1060, is exactly 60 seconds old, and a charge of that age no
  // longer counts.
  bed.clock.advance(60);
  EXPECT_EQ(bed.throttle.used(), 0);
}

TEST(QuotaThrottleTest, AWaitIsNeverShorterThanFiftyMillisecondsAndOversizePassesAlone) {
  ThrottleBed bed;
  bed.throttle.acquire(3000);
  bed.clock.advance(59.99);
  // The 3000 would leave in 0.01 seconds, and the wait is raised to the minimum so that a caller
  // does not spin on tiny sleeps.
  bed.throttle.acquire(10);
  ASSERT_EQ(bed.sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(bed.sleeps[0], QuotaThrottle::kMinimumWait);
  bed.sleeps.clear();
  bed.throttle.acquire(5000);  // bigger than the budget: waits for an empty window, then passes
  EXPECT_FALSE(bed.sleeps.empty());
  EXPECT_EQ(bed.throttle.used(), 5000);
}

TEST(QuotaThrottleTest, AWaitingCallerDoesNotQueueOthers) {
  ThrottleBed bed;
  std::promise<void> sleeping, resume;
  auto resumed = resume.get_future().share();
  // Only the first sleep is held. Later ones return at once, so the waiting thread can finish
  // after it is resumed.
  bool first = true;
  bed.onSleep = [&] {
    if (!first) return;
    first = false;
    sleeping.set_value();
    resumed.wait();
  };
  bed.throttle.acquire(2000);
  std::thread waiting([&] { bed.throttle.acquire(2000); });
  // The other caller must already be asleep; otherwise this thread could charge first and the test
  // would not show a waiter being passed.
  sleeping.get_future().wait();
  bed.throttle.acquire(1000);  // 2000 + 1000 fits: passes while the other sleeps
  EXPECT_EQ(bed.throttle.used(), 3000);
  resume.set_value();
  // Joining first also makes it fine to read sleeps without the mutex.
  waiting.join();
  // All charges date from 1000, so the waiter had to sleep the full 60 seconds.
  EXPECT_EQ(bed.sleeps.front(), 60);
}

// A first sync keeps the budget busy: the owner's send still goes at once, for the pass leaves
// a share of the budget to the owner, and the pass waits instead.
TEST(QuotaThrottleTest, TheOwnersRequestsGoBeforeABackgroundPass) {
  ThrottleBed bed;
  {
    // Marks this thread's requests as background for as long as the object lives; calls after the
    // closing brace count as the owner's again.
    const QuotaThrottle::Background pass;
    // The division gives 67 rounds of 40, which is 2680, and the extra 20 brings the pass to 2700
    // of the 3000 units.
    for (int i = 0; i < 2700 / 40; ++i) bed.throttle.acquire(40);
    bed.throttle.acquire(20);
  }
  EXPECT_EQ(bed.throttle.used(), 2700);
  EXPECT_TRUE(bed.sleeps.empty());
  // The 300 units the pass left free take both owner requests, 120 in total, without a wait.
  bed.throttle.acquire(100);  // a send
  bed.throttle.acquire(20);   // its read-back
  EXPECT_TRUE(bed.sleeps.empty());
  {
    const QuotaThrottle::Background pass;
    bed.throttle.acquire(40);  // the pass's next fetch waits for the oldest charge to leave
  }
  // The clock has not moved since the first charge, so the oldest units need the full 60 seconds
  // to leave.
  EXPECT_EQ(bed.sleeps, std::vector<double>{60});

  // While the owner waits for room, the pass charges nothing.
  ThrottleBed full;
  full.throttle.acquire(3000);
  std::promise<void> ownerWaits;
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  std::atomic<int> sleepsSeen{0};
  full.onSleep = [&] {
    // The counter's old value is tested, so only the first sleeper, the owner, is held. It also
    // shows the test when the pass has begun to wait.
    if (sleepsSeen++ == 0) {
      ownerWaits.set_value();
      resumed.wait();
    }
  };
  std::thread owner([&] { full.throttle.acquire(100); });
  // The owner must be waiting before the pass starts, for that is what holds the pass back.
  ownerWaits.get_future().wait();
  std::thread pass([&] {
    const QuotaThrottle::Background background;
    full.throttle.acquire(40);
  });
  while (sleepsSeen < 2) std::this_thread::yield();  // the pass is waiting too
  {
    // The pass keeps sleeping in short steps and adding to sleeps while this thread reads, so the
    // mutex is needed here.
    std::lock_guard lock(full.mutex);
    // The pass looks again after the shortest wait while the owner is still waiting, so the last
    // sleep is that minimum, not the time until the oldest charge leaves.
    EXPECT_DOUBLE_EQ(full.sleeps.back(), QuotaThrottle::kMinimumWait);
  }
  resume.set_value();
  owner.join();
  pass.join();
  // The first 3000 units have left the window; what remains is the owner's 100 and the pass's 40.
  EXPECT_EQ(full.throttle.used(), 140);
}

TEST(QuotaThrottleTest, TheClientChargesOncePerCallAndNotForZeroUnits) {
  FakeGoogleServer server;
  ThrottleBed bed;
  // The bed owns the throttle, so the shared pointer gets a deleter that does nothing. The bed is
  // declared before the client and therefore outlives it.
  auto throttle = std::shared_ptr<QuotaThrottle>(&bed.throttle, [](QuotaThrottle*) {});
  GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<CountingTokens>(), throttle,
                Log::mail);
  server.enqueue(401, "{}");
  server.enqueue(200, "{}");
  (void)api.data("GET", server.base() + "/a", {}, std::nullopt, "application/json", 5);
  EXPECT_EQ(bed.throttle.used(), 5);  // the retry after 401 charges nothing more
  // This call names no units, so the total stays at the 5 charged before.
  server.enqueue(200, "{}");
  (void)api.data("GET", server.base() + "/b");
  EXPECT_EQ(bed.throttle.used(), 5);
}

// Quitting while the Gmail budget is spent: the wait for room (up to a minute) ends at the stop
// and nothing is sent. The clock never moves, so only the stop can end the wait.
TEST(QuotaThrottleTest, AWaitForRoomEndsWhenThePassIsStopped) {
  FakeGoogleServer server;
  FixedClock clock{dateFromSeconds(1000)};
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  auto throttle =
      std::make_shared<QuotaThrottle>(10, 60, clock, [&](double seconds, std::stop_token stop) {
        // A promise may be fulfilled only once, and a further set_value would throw; the flag lets
        // the callback run again without harm.
        if (!told.exchange(true)) waiting.set_value();
        // Really sleeps, unlike the other throttle tests, since the stop token's power to cut a
        // sleep short is what is tested.
        QuotaThrottle::sleepUnlessStopped(seconds, stop);
      });
  GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<CountingTokens>(), throttle,
                Log::mail);
  // Spends the whole budget of 10, so the 5 units of the call below find no room.
  ASSERT_TRUE(throttle->acquire(10));
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    // Opened inside the task, on the thread that makes the call, so that the call sees the stop
    // token.
    const HttpSession::StopScope stopping(stop.get_token());
    try {
      (void)api.data("GET", server.base() + "/a", {}, std::nullopt, "application/json", 5);
      return std::string("sent");
    } catch (const ProviderError& e) {
      return std::string(e.what());
    }
  });
  // The stop comes only after the wait has begun, so it has to end a wait in progress.
  waiting.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(call.get(), "Offline: The request was stopped.");
  EXPECT_EQ(server.requestCount(), 0u);
  // The stopped call charged nothing: only the first 10 units are counted.
  EXPECT_EQ(throttle->used(), 10);
}

// A server that acts on a POST or PATCH and closes the connection before answering: libcurl
// would send the request again by itself on a reused connection; it goes out once, and the
// caller hears of the lost connection.
TEST(GoogleAPITest, AWriteWhoseConnectionDiesIsNeverSentAgainUnseen) {
  for (const char* method : {"POST", "PATCH"}) {
    FakeGoogleServer server;
    GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<CountingTokens>(), nullptr,
                  Log::mail);
    server.enqueue(200, "{}");
    (void)api.data("GET", server.base() + "/warm");  // leaves a connection to reuse
    server.enqueue(FakeResponse::dropped());
    // Left ready for a hidden second send: that send would succeed, no error would be thrown, and
    // the checks below would fail.
    server.enqueue(200, "{}");
    EXPECT_THROW((void)api.data(method, server.base() + "/write", {}, std::string("{}")),
                 ProviderError)
        << method;
    // One warm-up request and one write; a third would mean the write was repeated.
    EXPECT_EQ(server.requestCount(), 2u) << method;
  }
}

// A read met by a 5xx or a dropped connection is tried again after a growing wait, each try
// charged; a burst longer than the tries ends in the last answer's error; a write is never tried
// twice; a stop heard during the wait ends the call; a client without a backoff tries once.
TEST(GoogleAPITest, ReadsRideOutPassingFaultsWithBackoff) {
  FakeGoogleServer server;
  ThrottleBed quota;
  auto throttle = std::shared_ptr<QuotaThrottle>(&quota.throttle, [](QuotaThrottle*) {});
  std::vector<double> waits;
  std::function<void()> onWait;
  GoogleAPI api(std::make_shared<HttpSession>(), std::make_shared<CountingTokens>(), throttle,
                Log::mail, [&](double seconds, std::stop_token) {
                  waits.push_back(seconds);
                  if (onWait) onWait();
                });
  // Every read made through this helper costs 5 units for each try, which the quota check below
  // relies on.
  auto get = [&] {
    return api.data("GET", server.base() + "/g", {}, std::nullopt, "application/json", 5);
  };

  // Dropped twice on fresh connections (the first request of the session has no other).
  server.enqueue(FakeResponse::dropped());
  server.enqueue(FakeResponse::dropped());
  server.enqueue(200, "after drops");
  EXPECT_EQ(get(), "after drops");
  EXPECT_EQ(server.pending(), 0u);
  // Only the presence of a wait matters here; the number and length of waits are checked in the
  // next step.
  EXPECT_FALSE(waits.empty());

  waits.clear();
  server.clearRequests();
  // The backoff here does not move the throttle's clock, so earlier charges stay in the window and
  // only the difference tells what this call cost.
  const int before = quota.throttle.used();
  server.enqueue(503, R"({"error":{"code":503,"message":"busy"}})");
  server.enqueue(502, "<html>bad gateway</html>");
  server.enqueue(500, "{}");
  server.enqueue(200, "fine");
  EXPECT_EQ(get(), "fine");
  EXPECT_EQ(server.requestCount(), 4u);
  EXPECT_EQ(quota.throttle.used() - before, 4 * 5);
  ASSERT_EQ(waits.size(), 3u);
  // Wait i lies from 2^i up to, but not including, 2^i + 1 seconds: the three waits fall in 1 to
  // 2, 2 to 3 and 4 to 5.
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], std::ldexp(1.0, static_cast<int>(i))) << i;
    EXPECT_LT(waits[i], std::ldexp(1.0, static_cast<int>(i)) + 1) << i;
  }

  waits.clear();
  server.clearRequests();
  for (int i = 0; i <= GoogleAPI::kTransientRetries; ++i) server.enqueue(503, "{}");
  try {
    (void)get();
    ADD_FAILURE() << "a burst longer than the tries passed";
  } catch (const GoogleHTTPError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(GoogleAPI::kTransientRetries + 1));
  // There is one wait fewer than there are requests, for no wait follows the last try.
  EXPECT_EQ(waits.size(), static_cast<size_t>(GoogleAPI::kTransientRetries));

  waits.clear();
  server.clearRequests();
  // A POST may already have taken effect when the 503 arrives, so repeating it could do the work
  // twice.
  server.enqueue(503, "{}");
  EXPECT_THROW((void)api.data("POST", server.base() + "/w", {}, "{}"), GoogleHTTPError);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(waits.empty());

  std::stop_source stop;
  // Requests the stop from within the backoff itself, after the first 503 and before the second
  // try. The single recorded request shows that no further try was made.
  onWait = [&] { stop.request_stop(); };
  server.clearRequests();
  server.enqueue(503, "{}");
  {
    const HttpSession::StopScope stopping(stop.get_token());
    EXPECT_EQ(providerErrorOf([&] { (void)get(); }).message(), "The request was stopped.");
    EXPECT_EQ(server.requestCount(), 1u);
  }

  // Built without a backoff callback, so the 503 reaches the caller after one request even though
  // this is a read.
  GoogleAPI once(std::make_shared<HttpSession>(), std::make_shared<CountingTokens>(), nullptr,
                 Log::mail);
  server.clearRequests();
  server.enqueue(503, "{}");
  EXPECT_THROW((void)once.data("GET", server.base() + "/g"), GoogleHTTPError);
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace norl::google
