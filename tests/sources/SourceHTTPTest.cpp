/*
 * Checks how HTTP statuses, transport failures and malformed bodies turn into a ProviderError,
 * then how requests are paced and addresses are built. Status handling is tested on responses
 * built in memory, so no request is sent there. The send tests use a FakeHttpService, whose
 * answers must be scripted before the request that consumes them. The gate runs on a manual clock,
 * and its waits are read back from that clock's list of sleeps.
 */
#include "sources/SourceHTTP.h"

#include <gtest/gtest.h>

#include <thread>

#include "sources/SourceURL.h"
#include "sources/support/FakeHttpService.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

// An absent retryAfter leaves the header out, while an empty string adds a header with an empty
// value. The retry-after table relies on that difference.
HttpResponse answer(int status, std::optional<std::string> retryAfter = std::nullopt) {
  HttpResponse r;
  r.status = status;
  if (retryAfter) r.headers.emplace_back("retry-after", *retryAfter);
  return r;
}

// Hands the thrown error back as a value so that tests can compare it whole. If check accepts the
// status, ADD_FAILURE records it, because the fatal FAIL cannot be used in a function that returns
// a value. The cursorExpired result then only satisfies the return type and equals no error
// expected here.
ProviderError checkError(SourceKind kind, const HttpResponse& r, std::string_view endpoint,
                         std::set<int> ok = {200}) {
  SourceHTTP http(kind, SourceSession::shared());
  try {
    http.check(r, endpoint, ok);
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "check accepted status " << r.status;
  return ProviderError::cursorExpired();
}

// A 403 has two meanings: without a retry-after header it is a plain failure, with one it is a
// rate limit. A 429 is a rate limit either way and falls back to 60 seconds when the header is
// absent.
TEST(SourceHTTPTest, StatusesBecomeTheErrorsTheEngineActsOn) {
  EXPECT_EQ(checkError(SourceKind::github, answer(403), "GET /user"),
            ProviderError::failed("GitHub GET /user failed: HTTP 403"));
  EXPECT_EQ(checkError(SourceKind::github, answer(403, "30"), "GET /user"),
            ProviderError::rateLimited(30));
  EXPECT_EQ(checkError(SourceKind::github, answer(429), "GET /x"), ProviderError::rateLimited(60));
  EXPECT_EQ(checkError(SourceKind::intercom, answer(401), "GET /me"),
            ProviderError::needsSignIn("Intercom refused the credential"));
  // A 204 counts as success in HTTP, but it is not in the default accepted set of 200 alone, so it
  // fails.
  EXPECT_EQ(checkError(SourceKind::slack, answer(204), "GET /x"),
            ProviderError::failed("Slack GET /x failed: HTTP 204"));

  // The capture has to exist before the call that logs. The error keeps the full 2.5 seconds,
  // while the log line prints whole seconds and says 2.
  LogCapture log;
  const auto limited = checkError(SourceKind::github, answer(429, "2.5"), "GET /n");
  EXPECT_EQ(limited.retryAfter(), 2.5);
  EXPECT_TRUE(log.contains("github GET /n rate limited: HTTP 429, retry in 2 s"));

  // The accepted set is consulted before the status is mapped: a 401 listed there passes instead
  // of asking for a new sign-in.
  SourceHTTP http(SourceKind::github, SourceSession::shared());
  EXPECT_NO_THROW(http.check(answer(401), "GET /x", {200, 401}));
}

// The whole value must be a number once spaces and tabs around it are trimmed, so "12abc" and the
// date form give nothing. The result is then held between 0 and 3600: 86400 becomes 3600 and -5
// becomes 0. A number too large for a double, 1e999, also ends at 3600, whereas the words inf and
// nan are not taken as numbers.
TEST(SourceHTTPTest, RetryAfterIsANumberOfSecondsWithinAnHour) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> rows = {
      {std::nullopt, std::nullopt},
      {"30", 30.0},
      {" \t2.5\t ", 2.5},
      {"1e2", 100.0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"86400", 3600.0},
      {"1e999", 3600.0},
      {"-5", 0.0},
  };
  for (const auto& [header, expected] : rows)
    EXPECT_EQ(SourceHTTP::retryAfter(answer(429, header)), expected) << header.value_or("(none)");
}

// send passes no judgement on the status: the 404 comes back with its header and body, and the
// caller decides by calling check. Header names are found whatever their case, as X-Extra read as
// x-extra.
TEST(SourceHTTPTest, SendsTheRequestAsBuiltAndReturnsAnyStatus) {
  FakeHttpService service;
  service.script(Answer::json(R"({"a":1})", 404).header("X-Extra", "yes"));
  SourceHTTP http(SourceKind::github, SourceSession::shared());
  HttpRequest request;
  request.method = "PATCH";
  request.url = service.url("/notifications/threads/7");
  request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  request.body = R"({"x":true})";

  const HttpResponse response = http.send(request, "PATCH /notifications/threads");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("x-extra"), "yes");
  EXPECT_EQ(response.body, R"({"a":1})");
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].path, "/notifications/threads/7");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].body, R"({"x":true})");
}

TEST(SourceHTTPTest, TransportFailuresAreOfflineAndStopsCancel) {
  test::RefusingPort refusing;
  SourceHTTP http(SourceKind::slack, SourceSession::shared());
  HttpRequest request;
  request.url = refusing.url("/api/auth.test");
  LogCapture log;
  try {
    (void)http.send(request, "auth.test");
    FAIL() << "a refused connection succeeded";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::offline);
    EXPECT_TRUE(e.message().starts_with("Slack auth.test: ")) << e.message();
  }
  EXPECT_TRUE(log.contains("slack auth.test unreachable: 7"));

  // Two hanging answers are queued because each of the two sends below uses one up: the first runs
  // into its timeout, the second is stopped.
  FakeHttpService service;
  Answer hang;
  hang.hang = true;
  service.script(hang);
  service.script(hang);
  request.url = service.url("/slow");
  request.timeout = 0.3;
  try {
    (void)http.send(request, "GET /slow");
    FAIL() << "a request without an answer succeeded";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.what(), std::string("Offline: Slack GET /slow: The request timed out."));
  }

  // The long timeout keeps the second request from timing out before the stop reaches it, which
  // would raise Offline instead of Cancelled.
  request.timeout = 30;
  std::stop_source stop;
  // Waits for the second recorded request, since the timed-out one is the first. The stop
  // therefore hits a request already in flight, not one that has yet to start.
  std::jthread stopper([&] {
    while (service.requests().size() < 2) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_THROW((void)http.send(request, "GET /slow", stop.get_token()), Cancelled);
}

// Valid JSON of the wrong shape and text that is not JSON both end as ProviderError. The error
// names just the provider and endpoint; the parser's detail goes to the log.
TEST(SourceHTTPTest, BodiesThatDoNotDecodeFailWithTheEndpoint) {
  SourceHTTP http(SourceKind::granola, SourceSession::shared());
  LogCapture log;
  try {
    (void)http.decode<std::map<std::string, int>>(R"({"a":"text"})", "GET /notes");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Granola GET /notes: unexpected response"));
  }
  EXPECT_THROW((void)http.decode<nlohmann::json>("not json", "GET /notes"), ProviderError);
  EXPECT_TRUE(log.contains("granola GET /notes: unexpected JSON: "));
  EXPECT_EQ(http.decode<nlohmann::json>(R"({"a":1})", "GET /notes")["a"], 1);
}

TEST(SourceHTTPTest, GateSpacesCallersByItsInterval) {
  ManualMonotonicClock clock;
  RequestGate gate(0.2, clock);
  gate.wait();
  EXPECT_TRUE(clock.sleeps().empty());
  gate.wait();
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_NEAR(clock.sleeps()[0], 0.2, 1e-9);
  clock.advance(1);
  gate.wait();
  EXPECT_EQ(clock.sleeps().size(), 1u);

  RequestGate open(0, clock);
  open.wait();
  open.wait();
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

// An item without a value is dropped, not sent empty. A plus sign is encoded because form decoders
// read it as a space, while commas and colons stay readable. New items go after an existing query
// and before the fragment.
TEST(SourceURLTest, QueryItemsAreAppendedEncoded) {
  EXPECT_EQ(urlAdding("https://h.test/p?a=1", {{"b", "x+y"}, {"c", std::nullopt}}),
            "https://h.test/p?a=1&b=x%2By");
  EXPECT_EQ(urlAdding("https://h.test/p", {{"q", "a b&c=d"}, {"s", "im:read,im:history"}}),
            "https://h.test/p?q=a%20b%26c%3Dd&s=im:read,im:history");
  EXPECT_EQ(urlAdding("https://h.test/p#top", {{"a", "1"}}), "https://h.test/p?a=1#top");
}

// Dots inside a longer id are kept, but an id that is exactly ".." is encoded, as it would
// otherwise stand for the parent path.
TEST(SourceURLTest, IdsStayOnePathSegment) {
  EXPECT_EQ(percentEncodeSegment("12345"), "12345");
  EXPECT_EQ(percentEncodeSegment("a/../b c?d#e"), "a%2F..%2Fb%20c%3Fd%23e");
  EXPECT_EQ(percentEncodeSegment(".."), "%2E%2E");
  EXPECT_EQ(joinURL("https://h.test/api/", "/x"), "https://h.test/api/x");
}

// Plain http is accepted for loopback hosts and refused for the remote one. The host
// 127.evil.example is there because a test on the prefix "127." would let it through. For stored
// links the scheme may be in either case, but a host is required.
TEST(SourceURLTest, ServiceAddressesAndStoredLinks) {
  const std::vector<std::pair<std::string, bool>> services = {
      {"https://api.intercom.io", true},   {"https://api.eu.intercom.io/", true},
      {"http://api.intercom.io", false},   {"http://127.0.0.1:8080/api", true},
      {"http://localhost:9/", true},       {"http://[::1]:9/", true},
      {"http://127.evil.example/", false}, {"ftp://api.example.com", false},
      {"api.intercom.io", false},          {"", false},
  };
  for (const auto& [url, ok] : services) EXPECT_EQ(isServiceAddress(url), ok) << url;

  const std::vector<std::pair<std::string, bool>> links = {
      {"https://team.slack.com/archives/C1/p1", true},
      {"HTTP://example.com/x", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"norl://slack-auth?code=1", false},
      {"https://", false},
  };
  for (const auto& [url, ok] : links) EXPECT_EQ(webLink(url).has_value(), ok) << url;
  EXPECT_EQ(webLink(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace norl
