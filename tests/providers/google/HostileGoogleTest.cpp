// The Google clients against a hostile server: every answer is bounded in size (after unpacking),
// depth and pages, no request follows a redirect, and no error text quotes the answer's bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "providers/google/AccessTokenProviding.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/GoogleCalendarProvider.h"
#include "providers/google/GoogleEndpoints.h"
#include "providers/google/GoogleOAuth.h"
#include "providers/google/PageTokens.h"
#include "providers/support/TempDir.h"
#include "support/HostileServer.h"

namespace norl::google {
namespace {

using test::HostileServer;
using Reply = HostileServer::Reply;

class HostileGoogleTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
  HostileServer server;
  GoogleAPI api{session, std::make_shared<StaticAccessToken>("tok"), nullptr, Log::mail};

  // The error a GET of /x ends with; "ok" with the body's size when it succeeds.
  std::string get() {
    try {
      return "ok " + std::to_string(api.data("GET", server.url("/x")).size());
    } catch (const ProviderError& e) {
      return e.what();
    } catch (const GoogleHTTPError& e) {
      return e.what();
    }
  }
};

TEST_F(HostileGoogleTest, AnswersAreReadOnlyUpToTheLimitAfterUnpacking) {
  const size_t limit = HttpRequest::kMaxAnswerBytes;
  const std::string tooLarge = "Unexpected response from Google: The answer was larger than 8 MB.";
  struct Row {
    const char* name;
    Reply reply;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"gzip within the limit", Reply::json(std::string(1000, ' ') + "{}").gzipped(), "ok 1002"});
  rows.push_back({"chunked within the limit", Reply::json(std::string(limit, ' ')).chunked(),
                  "ok " + std::to_string(limit)});
  rows.push_back(
      {"declared length over the limit", Reply::json(std::string(limit + 1, ' ')), tooLarge});
  rows.push_back(
      {"chunked over the limit", Reply::json(std::string(limit + 1, ' ')).chunked(), tooLarge});
  // 64 MB of zeros in about 64 kB on the wire.
  Reply bomb = Reply::json("");
  bomb.rawBody = test::gzipBomb(size_t{64} << 20);
  bomb.gzip = true;
  rows.push_back({"gzip bomb", bomb, tooLarge});
  Reply cut = Reply::json(R"({"a":"0123456789"})");
  cut.cut(5);
  rows.push_back({"cut short", cut, ""});
  rows.push_back({"header line over libcurl's limit",
                  Reply::json("{}").header("X-Padding", std::string(200000, 'a')),
                  "Unexpected response from Google: The server's answer was too large."});
  for (auto& row : rows) {
    server.script(row.reply);
    const std::string got = get();
    if (row.expected.empty())
      EXPECT_TRUE(got.starts_with("Offline: ")) << row.name << ": " << got;
    else
      EXPECT_EQ(got, row.expected) << row.name;
  }

  // A larger limit where a call states one (an attachment's bytes).
  server.script(Reply::json(std::string(limit + 1, ' ')).chunked());
  EXPECT_EQ(api.data("GET", server.url("/x"), {}, std::nullopt, "application/json", 0, {},
                     GoogleAPI::kMaxMailAnswerBytes)
                .size(),
            limit + 1);
}

// A 3xx is an error that says where it pointed; the token request's form never goes there.
TEST_F(HostileGoogleTest, NoRequestFollowsARedirect) {
  HostileServer elsewhere;
  server.script(Reply::redirect(307, elsewhere.url("/steal?x=1")));
  EXPECT_EQ(get(), "Unexpected response from Google: The server redirected the request to " +
                       elsewhere.url() + ".");

  LogCapture log;
  server.script(Reply::redirect(307, elsewhere.url("/token")));
  try {
    (void)GoogleOAuth::refresh("1//refresh-secret", "cid", std::nullopt, *session,
                               GoogleEndpoints::at(server.url()));
    ADD_FAILURE() << "a redirect was taken for a grant";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed(
                     "Unexpected response from Google sign-in: The server redirected the request "
                     "to " +
                     elsewhere.url() + "."));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(log.contains("refresh-secret"));
}

// A 200 kB error body nested 100,000 deep crashed the client copying "errors"; a deep 200 answer
// is refused the same way.
TEST_F(HostileGoogleTest, DeepJsonIsRefusedNotRecursedOn) {
  const std::string deep =
      R"({"error":{"message":"m","errors":)" + test::nestedArrays(100000) + "}}";
  server.script(Reply::json(deep, 500));
  const std::string failed = get();
  EXPECT_TRUE(failed.starts_with("Google HTTP 500 : {\"error\"")) << failed.substr(0, 80);

  server.script(Reply::json(R"({"threads":)" + test::nestedArrays(100000) + "}"));
  try {
    (void)api.json<GmailThreadList>("GET", server.url("/x"));
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Unexpected response from Google"));
  }
}

// A token answer cut short: neither the owner's text nor any log line shows the token's start.
TEST_F(HostileGoogleTest, ACutTokenAnswerIsNeverQuoted) {
  LogCapture log;
  server.script(Reply::json(R"({"access_token":"ya29.a0-secret-start","refresh_token":"1//0)"));
  try {
    (void)GoogleOAuth::refresh("r", "cid", std::nullopt, *session,
                               GoogleEndpoints::at(server.url()));
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Unexpected response from Google sign-in"));
  }
  server.script(Reply::json(R"({"emailAddress":"ya29.a0-secret-start)"));
  EXPECT_THROW((void)api.json<GmailProfile>("GET", server.url("/x")), ProviderError);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("ya29"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("last read"), std::string::npos) << r.message;
  }
}

// A 7 MB error message, or a proxy page echoing the request, reaches the owner short and without
// the bearer or refresh token; the log shows neither the token nor the answer's text.
TEST_F(HostileGoogleTest, AnErrorTextIsShortAndHidesTheRequestsSecrets) {
  const std::string bearer = "ya29.a0-bearer-secret-0123456789";
  const std::string refresh = "1//0refresh-secret/abc";
  GoogleAPI bearing{session, std::make_shared<StaticAccessToken>(bearer), nullptr, Log::mail};
  LogCapture log;
  struct Row {
    const char* name;
    HostileServer::Handler reply;
  };
  const std::vector<Row> rows = {
      {"huge message",
       [](const auto&) {
         return Reply::json(R"({"error":{"message":")" + std::string(7 << 20, 'x') + R"("}})", 500);
       }},
      {"echoing proxy page", [](const auto& r) { return HostileServer::echo(r); }},
      {"echo in the envelope",
       [](const HostileServer::Request& r) {
         return Reply::json(
             R"({"error":{"message":"bad )" + r.header("authorization").value_or("") + R"("}})",
             400);
       }},
  };
  for (const auto& row : rows) {
    server.route("/x", row.reply);
    try {
      (void)bearing.data("GET", server.url("/x"));
      ADD_FAILURE() << row.name;
    } catch (const GoogleHTTPError&) {
      try {
        std::rethrow_exception(providerError(std::current_exception()));
      } catch (const ProviderError& e) {
        EXPECT_LE(e.message().size(), 400u) << row.name;
        EXPECT_EQ(e.message().find("bearer-secret"), std::string::npos) << e.message();
      }
    }
  }

  // The token endpoint, or a proxy before it, echoing the form.
  server.route("/token", [](const auto& r) { return HostileServer::echo(r); });
  EXPECT_THROW((void)GoogleOAuth::refresh(refresh, "cid", std::nullopt, *session,
                                          GoogleEndpoints::at(server.url())),
               ProviderError);
  server.script(Reply::json(R"({"error":"invalid_request","error_description":"refresh_token=)" +
                                GoogleAPI::encodeQueryComponent(refresh) + " " + refresh +
                                std::string(100000, 'y') + R"("})",
                            400));
  try {
    (void)GoogleOAuth::refresh(refresh, "cid", std::nullopt, *session,
                               GoogleEndpoints::at(server.url()));
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_LE(e.message().size(), 400u);
    EXPECT_EQ(e.message().find("refresh-secret"), std::string::npos) << e.message();
  }
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message.substr(0, 200);
    EXPECT_LE(r.message.size(), 1000u);
  }
}

// A drip that never ends is cut by the request's time-out (the session cannot be handed a clock).
TEST_F(HostileGoogleTest, ASlowDripEndsAtTheTimeOut) {
  server.script(Reply::json(std::string(100000, ' ')).drip(1, std::chrono::milliseconds(50)));
  HttpRequest request;
  request.url = server.url("/x");
  request.timeout = 0.5;
  EXPECT_THROW((void)session->perform(request), HttpTransportError);
}

// Listings stop with an error when the server repeats a page token.
class HostileListingTest : public ::testing::Test {
 protected:
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  HostileServer server;
  std::shared_ptr<const GoogleAPI> api = std::make_shared<const GoogleAPI>(
      std::make_shared<HttpSession>(), std::make_shared<StaticAccessToken>("tok"), nullptr,
      Log::mail);
  GmailProvider gmail{"acct", api, server.url("/gmail"), clock};
  GoogleCalendarProvider calendar{"acct", api, server.url("/cal"), clock};

  void SetUp() override {
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                       AccountStatus::ok, clock.now()));
    server.route("/gmail/profile", [](const auto&) {
      return Reply::json(R"({"emailAddress":"me@example.org","historyId":"7"})");
    });
    server.route("/gmail/labels", [](const auto&) { return Reply::json(R"({"labels":[]})"); });
  }
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const ProviderError& e) {
      return e.what();
    }
    return "ok";
  }
};

TEST_F(HostileListingTest, ARepeatedPageTokenEndsThePass) {
  // Gmail history: 37,000 requests in 3 s before.
  (void)store.update<Account>("acct", [](Account& a) { a.syncCursor = "5"; });
  server.route("/gmail/history", [](const auto&) {
    return Reply::json(R"({"historyId":"6","nextPageToken":"same"})");
  });
  EXPECT_EQ(failure([&] { gmail.sync(store, false, {}); }),
            "Google sent the same page of Gmail history twice");
  EXPECT_EQ(requestsTo("/gmail/history"), 2u);
  EXPECT_EQ(store.get<Account>("acct")->syncCursor, "5");

  // The sent listing of a first sync.
  server.route("/gmail/threads", [](const HostileServer::Request& r) {
    if (r.query("labelIds") == "INBOX") return Reply::json(R"({"threads":[{"id":"t1"}]})");
    return Reply::json(R"({"threads":[{"id":"t2"}],"nextPageToken":"again"})");
  });
  EXPECT_EQ(failure([&] { gmail.sync(store, true, {}); }),
            "Google sent the same page of the sent mail twice");

  // The calendar list, then a calendar's events.
  server.route("/cal/users/me/calendarList",
               [](const auto&) { return Reply::json(R"({"items":[],"nextPageToken":"p"})"); });
  EXPECT_EQ(failure([&] { calendar.sync(store, {}); }),
            "Google sent the same page of the calendar list twice");
  server.route("/cal/users/me/calendarList", [](const auto&) {
    return Reply::json(
        R"({"items":[{"id":"c1","summary":"Me","primary":true,"accessRole":"owner"}]})");
  });
  server.route("/cal/calendars/c1/events",
               [](const auto&) { return Reply::json(R"({"items":[],"nextPageToken":"p"})"); });
  EXPECT_EQ(failure([&] { calendar.sync(store, {}); }),
            "The calendar Me could not be synced: Google sent the same page of calendar events "
            "twice");
  EXPECT_EQ(requestsTo("/cal/calendars/c1/events"), 2u);
}

// Quitting or removing the account stops a pass waiting on a slow answer (5 s of drip here, 60 s
// of time-out) about at once: the stop arrives as the server takes the request.
TEST_F(HostileListingTest, AStopEndsTheRequestUnderWay) {
  std::stop_source stop;
  auto slowly = [&](std::string body) {
    return [&stop, body](const auto&) {
      stop.request_stop();
      return Reply::json(body).drip(1, std::chrono::milliseconds(100));
    };
  };
  server.route("/gmail/profile", slowly(R"({"emailAddress":"me@example.org","historyId":"7"})"));
  server.route("/cal/users/me/calendarList", slowly(R"({"items":[]})"));
  const std::string stopped = "Offline: The request was stopped.";
  EXPECT_EQ(failure([&] { gmail.sync(store, true, stop.get_token()); }), stopped);
  stop = std::stop_source();
  EXPECT_EQ(failure([&] { calendar.sync(store, stop.get_token()); }), stopped);
  EXPECT_EQ(requestsTo("/gmail/labels"), 0u);
}

}  // namespace
}  // namespace norl::google

// jemalloc's control call; null when the executable was linked without jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace norl::google {
namespace {

// Bytes the program holds allocated now, on every thread (jemalloc's statistics).
size_t heapBytes() {
  uint64_t epoch = 1;
  size_t length = sizeof epoch;
  (void)mallctl("epoch", &epoch, &length, &epoch, length);  // refreshes the statistics
  size_t allocated = 0;
  length = sizeof allocated;
  (void)mallctl("stats.allocated", &allocated, &length, nullptr, 0);
  return allocated;
}

// A calendar of many pages, each one event with a 2 MB description, served chunked and in
// pieces: a pass holds about what one page needs, on the first read and on the next complete
// read over the stored events. Every page's events, and on the next read every stored event,
// were held to the end (here 39 MB, then 81 MB; 40 pages of 7 MB held 636 MB, then 957 MB).
TEST(HostileCalendarPassTest, APassHoldsAboutOnePageWhateverTheNumberOfPages) {
  if (mallctl == nullptr) GTEST_SKIP() << "built without jemalloc, whose statistics it reads";
  constexpr int kPages = 16;
  constexpr size_t kDescription = size_t{2} << 20;
  test::TempDir dir;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() / "norl.sqlite").string(), queue};
  // The write connection's cache of pages (up to 32 MB) would hide what the pass itself holds.
  store.limitWriteCache(1024);
  store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                     AccountStatus::ok, clock.now()));
  HostileServer server;
  GoogleCalendarProvider calendar{
      "acct",
      std::make_shared<const GoogleAPI>(std::make_shared<HttpSession>(),
                                        std::make_shared<StaticAccessToken>("tok"), nullptr,
                                        Log::calendar),
      server.url("/cal"), clock};

  server.route("/cal/users/me/calendarList", [](const auto&) {
    return Reply::json(R"({"items":[{"id":"c1","primary":true,"accessRole":"owner"}]})");
  });
  std::mutex mutex;
  std::vector<size_t> held;  // as each page is asked for: the pages before it are done with
  server.route("/cal/calendars/c1/events", [&](const HostileServer::Request& r) {
    {
      std::lock_guard lock(mutex);
      held.push_back(heapBytes());
    }
    const int page = r.query("pageToken") ? std::stoi(r.query("pageToken")->substr(1)) : 0;
    // Long words: the search index's work on the text is not what is measured.
    std::string description;
    description.reserve(kDescription);
    while (description.size() < kDescription) description += std::string(4095, 'm') + ' ';
    nlohmann::json body{{"items",
                         {{{"id", "e" + std::to_string(page)},
                           {"status", "confirmed"},
                           {"summary", "Review " + std::to_string(page)},
                           {"description", std::move(description)},
                           {"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
                           {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}}}}}};
    if (page + 1 < kPages)
      body["nextPageToken"] = "p" + std::to_string(page + 1);
    else
      body["nextSyncToken"] = "s1";
    return Reply::json(body.dump()).chunked().drip(256 << 10, std::chrono::milliseconds(1));
  });

  // The most held above what was held before the pass, as any page was asked for.
  size_t before = 0;
  auto most = [&] {
    std::lock_guard lock(mutex);
    EXPECT_EQ(held.size(), size_t{kPages});
    const size_t peak = held.empty() ? 0 : *std::max_element(held.begin(), held.end());
    held.clear();
    return peak > before ? peak - before : 0;
  };
  before = heapBytes();
  calendar.sync(store, {});
  EXPECT_LT(most(), 4 * kDescription);
  ASSERT_EQ(store.all<Event>().size(), size_t{kPages});
  EXPECT_EQ(store.all<Event>().back().notes->size(), kDescription);

  // The next day's complete read, over the stored events.
  clock.advance(GoogleCalendarProvider::fullResyncInterval + 1);
  before = heapBytes();
  calendar.sync(store, {});
  EXPECT_LT(most(), 4 * kDescription);
  EXPECT_EQ(store.all<Event>().size(), size_t{kPages});
}

TEST(PageTokensTest, NewTokensStopAtTheCap) {
  PageTokens pages("Gmail history", Log::mail, 3);
  EXPECT_EQ(pages.current(), std::nullopt);
  EXPECT_TRUE(pages.next("a"));
  EXPECT_EQ(pages.current(), "a");
  EXPECT_TRUE(pages.next("b"));
  EXPECT_THROW(pages.next("c"), ProviderError);
  PageTokens done("x", Log::mail);
  EXPECT_FALSE(done.next(std::nullopt));
}

}  // namespace
}  // namespace norl::google
